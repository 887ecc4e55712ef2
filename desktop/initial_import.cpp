#include "desktop/initial_import.h"

#include "core/db/settings_store.h"
#include "core/import/import_manager.h"
#include "platform/folders.h"

#include <QDebug>
#include <cstdio>

InitialImport::InitialImport()
{
    auto& settings = core2::settings_store::instance();
    scan_dirs_text = settings.get("import_scan_dirs");
    block_dirs_text = settings.get("import_block_dirs");
    if (!scan_dirs_text.empty()) {
        scan_dirs = core2::folder_list(scan_dirs_text);
    } else {
        std::filesystem::path music;
        get_my_music_dir(music);
        if (!music.empty())
            scan_dirs.push_back(music);
        scan_dirs_text += music.string();
        // Without a music folder the setting stays empty, as it is already: nothing to store.
        if (!scan_dirs_text.empty())
            settings.set("import_scan_dirs", scan_dirs_text, true);
    }
    if (!block_dirs_text.empty())
        block_dirs = core2::folder_list(block_dirs_text);

    // The importers call back on the command worker, possibly after this object is gone.
    auto update = reach_.wrap([](InitialImport& self, int value) { self.onSomeImporterUpdate(value); });
    auto finish =
        reach_.wrap([](InitialImport& self, int changed, int) { self.onSomeImporterFinish(changed); });

    auto& manager = core2::import_manager::instance();
    manager.add_importer(core2::folder_importer_id);
    manager.add_source(core2::folder_importer_id,
                       new core2::directories_tree_source(scan_dirs, batch_size, block_dirs));
    manager.start(core2::folder_importer_id, update, finish);

    std::filesystem::path winamp;
    get_winamp_playlist_path(winamp);
    std::error_code ec;
    if (!winamp.empty() && std::filesystem::is_regular_file(winamp, ec))
        playlist_files.push_back(winamp);
    if (!playlist_files.empty()) {
        manager.add_importer(core2::playlist_importer_id);
        manager.add_source(core2::playlist_importer_id, new core2::playlists_source(playlist_files, batch_size));
        manager.start(core2::playlist_importer_id, update, finish);
    }
}

InitialImport::~InitialImport()
{
    reach_.clear();
}

bool InitialImport::add_directory(const std::string& folder, std::vector<std::filesystem::path>& dirs,
                                  std::string& text, const char* key)
{
    // The setting separates folders with ";": a name holding one (or nothing at all) would
    // come back as other folders at the next start, and an excluded folder would be imported.
    if (folder.empty() || folder.find(';') != std::string::npos) {
        std::printf("ERROR: a folder whose name holds \";\" cannot be listed: %s\n", folder.c_str());
        return false;
    }
    for (const auto& known : dirs)
        if (core2::same_path_text(known.string(), folder))
            return false;
    text += ";" + folder;
    dirs.emplace_back(folder);
    return core2::settings_store::instance().set(key, text, true);
}

bool InitialImport::addScanDirectory(const std::string& folder)
{
    return add_directory(folder, scan_dirs, scan_dirs_text, "import_scan_dirs");
}

bool InitialImport::addBlockDirectory(const std::string& folder)
{
    return add_directory(folder, block_dirs, block_dirs_text, "import_block_dirs");
}

// The importers call from the command worker, which may be before the program has connected
// to these signals (a small folder on a busy machine ends while the window is still being
// made): the signals are given in this object's own thread, once its event loop runs.
void InitialImport::onSomeImporterUpdate(int)
{
    QMetaObject::invokeMethod(
        this,
        [this] {
            qDebug() << "InitialImport::onSomeImporterUpdate";
            emit updated();
        },
        Qt::QueuedConnection);
}

void InitialImport::onSomeImporterFinish(int)
{
    QMetaObject::invokeMethod(
        this,
        [this] {
            qDebug() << "InitialImport::onSomeImporterFinish";
            emit finished();
        },
        Qt::QueuedConnection);
}
