// Crash dumps: written by the crash handler while the program runs, posted to the service
// by a second copy of the program started with "--upload-crash-reports".
#pragma once

#include <QObject>
#include <QString>

#include <memory>
#include <string>

class crash_handler;

// Posts every regular file named "*.dmp" of the folder to the crash-report endpoint and
// deletes each one the service took (answered with success). Symbolic links and other
// files are left alone. Returns the number of dumps that stay because their post failed.
int upload_crash_dumps(const std::string& folder, const std::string& url);

// Whether an argument after the program name is exactly "--upload-crash-reports".
bool is_crash_upload_mode(int argc, char** argv);

class CrashReporter : public QObject
{
    Q_OBJECT

public:
    // Uploader mode (the switch is among the arguments): uploads the dumps and ends the
    // process with code 0. Otherwise starts the uploader and installs the crash handler on
    // the folder (an empty folder, refused as not private, installs nothing).
    CrashReporter(int argc, char** argv, const QString& crash_folder);
    ~CrashReporter() override;

    void startUploader();
    void uploadReports();

private:
    QString m_folder;
    std::unique_ptr<crash_handler> m_handler;
};
