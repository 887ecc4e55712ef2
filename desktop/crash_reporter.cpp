#include "desktop/crash_reporter.h"

#include "core/net/http_client.h"
#include "core/net/service_settings.h"
#include "platform/crash_handler.h"
#include "platform/private_folder.h"

#include <QCoreApplication>
#include <QDebug>
#include <QProcess>
#include <QStringList>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

const char* const upload_switch = "--upload-crash-reports";

} // namespace

int upload_crash_dumps(const std::string& folder, const std::string& url)
{
    if (folder.empty())
        return 0;
    int kept = 0;
    // One reply text serves the whole run; every printed line shows what came so far.
    std::string reply;
    for (const std::string& name : crash_dumps_in(folder)) {
        // Another start's uploader may be sending this one (an endpoint that is slow to
        // answer): it is this sender's only once claimed, and stays claimed until it is
        // removed or left for a later start.
        const int claim = claim_crash_dump(folder, name);
        if (claim < 0) {
            std::printf("crash reporter: %s is being sent by another start (or is gone); skipped\n", name.c_str());
            continue;
        }
        const std::string path = folder + "/" + name;
        std::vector<core2::http_multipart_form_field_base*> fields = {
            new core2::http_multipart_form_field_string("version", "not-defined-version"),
            new core2::http_multipart_form_field_string("product", "desktop.windows"),
            new core2::http_multipart_form_field_string("product_version", "0.6.5.0"),
            new core2::http_multipart_form_field_string("api_version", "unknown-windows-version"),
            new core2::http_multipart_form_field_string("source_code_revision", "12159"),
            new core2::http_multipart_form_field_file("minidump", path),
        };
        if (http_client::instance().post_multipart(url, fields, reply) != 0) {
            std::printf("***** ERROR while trying to send crashreport '%s'; Skipping it\n", reply.c_str());
            ++kept;
            close(claim);
            continue;
        }
        std::printf("crashreporter_request reply:  = %s\n", reply.c_str());
        // Removed before the claim goes, so that no other sender finds it again.
        std::remove(path.c_str());
        close(claim);
    }
    std::fflush(stdout);
    return kept;
}

bool is_crash_upload_mode(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (argv[i] && std::strcmp(argv[i], upload_switch) == 0)
            return true;
    return false;
}

CrashReporter::CrashReporter(int argc, char** argv, const QString& crash_folder, launcher launch)
    : m_folder(crash_folder), m_launch(std::move(launch))
{
    if (is_crash_upload_mode(argc, argv)) {
        qDebug() << "prepare to process reports";
        uploadReports();
        qDebug() << "reports processed..., now exit";
        std::fflush(stdout);
        std::fflush(stderr);
        std::exit(0);
    }
    startUploader();
    // The folder is made only now, after the uploader started: private, with its missing
    // parents; one that is refused (a link, another user's) leaves the handler out.
    std::string folder = m_folder.toStdString();
    if (!folder.empty() && folder == crash_dump_folder(false))
        folder = crash_dump_folder();
    else if (!folder.empty() && !make_private_folder(folder))
        folder.clear();
    // What a run that crashed while writing its dump left is no dump.
    if (!folder.empty())
        remove_unfinished_crash_dumps(folder);
    qDebug() << "prepare to create an ExceptionHandler object";
    m_handler = std::make_unique<crash_handler>(folder);
}

CrashReporter::~CrashReporter() = default;

bool CrashReporter::startUploader()
{
    // The uploader is a whole second start of the program: with no dump to send it would
    // only take the processor from this start's first paint.
    if (m_folder.isEmpty() || crash_dumps_in(m_folder.toStdString()).empty())
        return false;
    const QString program = QCoreApplication::applicationFilePath();
    const QStringList arguments{QString::fromLatin1(upload_switch)};
    const bool started = m_launch ? m_launch(program, arguments) : QProcess::startDetached(program, arguments);
    if (started)
        qDebug() << "The seperate process for uploading breakpad data started normally";
    else
        qCritical() << "CreateProcess for uploading breakpad data failed!";
    return started;
}

void CrashReporter::uploadReports()
{
    // The uploader makes nothing: a missing folder has nothing to send, and one that is not
    // a private folder of this user is not read.
    const std::string folder = m_folder.toStdString();
    struct stat st{};
    if (folder.empty() || lstat(folder.c_str(), &st) != 0)
        return;
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 0077) != 0) {
        std::printf("ERROR: crash dumps are not sent: %s is not a private folder of this user\n", folder.c_str());
        return;
    }
    upload_crash_dumps(folder, core2::crash_report_url());
}
