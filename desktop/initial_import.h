// The import of the user's music at every start of the program: the scan folders (the
// music folder the first time) and the Winamp playlist, handed to the folder and playlist
// importers. Their progress comes back as the signals updated() and finished().
#pragma once

#include "desktop/object_reach.h"

#include <QObject>

#include <filesystem>
#include <string>
#include <vector>

class InitialImport : public QObject
{
    Q_OBJECT

public:
    InitialImport();
    ~InitialImport() override;

    // Adds a folder to "import_scan_dirs" (persisted); false when it is listed already or
    // the setting could not be written. It is imported at the next start.
    bool addScanDirectory(const std::string& folder);
    // The same for the excluded folders, "import_block_dirs".
    bool addBlockDirectory(const std::string& folder);

    // Relays of the importers' callbacks; they run on the library command worker.
    void onSomeImporterUpdate(int);
    void onSomeImporterFinish(int);

signals:
    void finished();
    void updated();

private:
    static bool add_directory(const std::string& folder, std::vector<std::filesystem::path>& dirs,
                              std::string& text, const char* key);

    int batch_size = 100;
    std::vector<std::filesystem::path> scan_dirs;
    std::vector<std::filesystem::path> block_dirs;
    std::string scan_dirs_text;
    std::string block_dirs_text;
    std::vector<std::filesystem::path> playlist_files;
    // The importers' callbacks reach this object only through this.
    object_reach<InitialImport> reach_{this};
};
