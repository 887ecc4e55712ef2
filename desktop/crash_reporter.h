// Crash dumps: written by the crash handler while the program runs, posted to the service
// by a second copy of the program started with "--upload-crash-reports".
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <string>

class crash_handler;

// Posts every regular file named "*.dmp" of the folder to the crash-report endpoint and
// deletes each one the service took (answered with success). Symbolic links and other
// files are left alone, and so is a dump another sender (another start's uploader) holds.
// Returns the number of dumps that stay because their post failed.
int upload_crash_dumps(const std::string& folder, const std::string& url);

// Whether an argument after the program name is exactly "--upload-crash-reports".
bool is_crash_upload_mode(int argc, char** argv);

class CrashReporter : public QObject
{
    Q_OBJECT

public:
    // Starts a detached process: the program and its arguments; whether it started.
    using launcher = std::function<bool(const QString& program, const QStringList& arguments)>;

    // Uploader mode (the switch is among the arguments): uploads the dumps and ends the
    // process with code 0. Otherwise starts the uploader, through `launch` (by default a
    // detached process), when a dump waits in the folder, removes the half-written dumps a
    // crashed run left, and installs the crash handler on the folder (an empty folder,
    // refused as not private, installs nothing).
    CrashReporter(int argc, char** argv, const QString& crash_folder, launcher launch = {});
    ~CrashReporter() override;

    // Starts the uploader when the crash folder holds a dump; a start with nothing to send
    // costs no second process. Returns whether it started one.
    bool startUploader();
    void uploadReports();

private:
    QString m_folder;
    launcher m_launch;
    std::unique_ptr<crash_handler> m_handler;
};
