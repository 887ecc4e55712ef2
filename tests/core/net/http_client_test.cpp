#include "core/net/http_client.h"
#include "support/child_process.h"
#include "support/service_stand_in.h"
#include "support/service_test_tls.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using test_support::service_stand_in;
using test_support::stand_in_reply;

namespace {

// A loopback port that nothing listens on.
std::string closed_port_url()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is still 0, which makes the kernel pick a free one. getsockname() then
    // reads which one it was, and close() gives it up, so a later connection finds no listener.
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/json-rpc";
}

TEST(http_client, post_round_trip_with_headers)
{
    service_stand_in service;
    service.reply_json(3, stand_in_reply::text("{\"id\":3}"));
    // Old text in the reply must be replaced, not added to.
    std::string reply = "stale";
    EXPECT_EQ(http_client::instance().post(service.json_url(), "application/json", "{\"id\":3}", reply), 0);
    EXPECT_EQ(reply, "{\"id\":3}");

    auto requests = service.json_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, "{\"id\":3}");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    EXPECT_EQ(requests[0].header("user-agent"), "tavrolinde");
    // A plain post() carries no credentials; they are sent by post_with_auth().
    EXPECT_FALSE(requests[0].has_header("authorization"));
}

TEST(http_client, post_content_type_and_basic_authentication)
{
    service_stand_in service;
    std::string reply;
    // The empty content type means that the client sets no such header itself.
    EXPECT_EQ(http_client::instance().post_with_auth(service.json_url(), "", "anna", "s3cret", "{}", reply),
              0);
    auto requests = service.json_requests();
    ASSERT_EQ(requests.size(), 1u);
    // No header of ours: libcurl's default form type.
    EXPECT_EQ(requests[0].header("content-type"), "application/x-www-form-urlencoded");
    // Basic authentication sends the user and the password, joined by a colon, in base64.
    EXPECT_EQ(requests[0].header("authorization"), "Basic YW5uYTpzM2NyZXQ=");
}

TEST(http_client, failures_give_status_or_minus_one)
{
    service_stand_in service;
    http_client& client = http_client::instance();
    struct
    {
        std::string url;
        // A status from the server is passed on as it is. A refused connection gives -1, and so
        // does a scheme other than http or https, even where the address names a file that could
        // be read.
        int expected;
    } cases[] = {{service.status_url(404), 404},
                 {service.status_url(500), 500},
                 {closed_port_url(), -1},
                 {"file:///etc/hostname", -1},
                 {"ftp://127.0.0.1/x", -1}};
    for (const auto& c : cases) {
        std::string reply;
        EXPECT_EQ(client.post(c.url, "application/json", "{}", reply), c.expected) << c.url;
        std::vector<unsigned char> bytes;
        EXPECT_EQ(client.get(c.url, bytes), c.expected) << c.url;
        // Built anew for each address, because post_multipart() empties the vector on failure as
        // well as on success. The caller is left with no pointers to delete.
        std::vector<core2::http_multipart_form_field_base*> fields{
            new core2::http_multipart_form_field_string("user", "u")};
        std::string upload_reply;
        EXPECT_EQ(client.post_multipart(c.url, fields, upload_reply), c.expected) << c.url;
        EXPECT_TRUE(fields.empty());
    }
}

TEST(http_client, get_follows_http_redirects_only)
{
    service_stand_in service;
    // The length is given because the data contains a zero byte, at which a plain literal would
    // end.
    std::string picture("\x89PNG\r\n\x1a\n\0\xff", 10);
    service.serve_file("/art/1.png", picture, "image/png");
    // Starts with other bytes to show that get() replaces the content of the buffer.
    std::vector<unsigned char> bytes{1, 2, 3};
    EXPECT_EQ(http_client::instance().get(service.url("/art/1.png"), bytes), 0);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), picture);

    EXPECT_EQ(http_client::instance().get(service.redirect_url(service.url("/art/1.png")), bytes), 0);
    EXPECT_EQ(bytes.size(), picture.size());
    // A service-supplied address must not lead to a local file.
    EXPECT_NE(http_client::instance().get(service.redirect_url("file:///etc/hostname"), bytes), 0);
    // A failed get() leaves the buffer empty, so the picture from the call before is not mistaken
    // for a result.
    EXPECT_TRUE(bytes.empty());
}

TEST(http_client, cookies_live_in_a_private_per_user_file)
{
    const std::filesystem::path cache = std::getenv("XDG_CACHE_HOME");
    std::string cookie_file;
    {
        // The inner scope ends the client's life before the last check, since its destructor is
        // what removes the cookie file.
        http_client client;
        cookie_file = client.cookie_file;
        ASSERT_FALSE(cookie_file.empty());
        EXPECT_EQ(std::filesystem::path(cookie_file).parent_path(), cache / "Tavrolinde");
        struct stat st;
        // lstat() looks at the entry itself, so a link in its place would not pass with the mode
        // of its target.
        ASSERT_EQ(lstat((cache / "Tavrolinde").c_str(), &st), 0);
        // 0700 and 0600 leave access to the owner alone, for the folder and for the file.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        ASSERT_EQ(lstat(cookie_file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        service_stand_in service;
        service.serve_file("/login", "ok", "text/plain", {{"Set-Cookie", "session=abc123; Path=/"}});
        service.serve_file("/next", "ok", "text/plain");
        std::vector<unsigned char> bytes;
        ASSERT_EQ(client.get(service.url("/login"), bytes), 0);
        ASSERT_EQ(client.get(service.url("/next"), bytes), 0);
        auto requests = service.requests();
        ASSERT_EQ(requests.size(), 2u);
        // The cookie set by the first reply comes back with the second request, so the client
        // keeps cookies between transfers.
        EXPECT_EQ(requests[1].header("cookie"), "session=abc123");
    }
    EXPECT_FALSE(std::filesystem::exists(cookie_file));
}

// Cookie files and partial downloads left by a process that crashed or was killed are
// removed by the next client (cookies) or the next download into that folder (partial
// files); those of running processes and other files are kept.
TEST(http_client, leftovers_of_ended_processes_are_removed)
{
    namespace fs = std::filesystem;
    const fs::path folder = fs::path(std::getenv("XDG_CACHE_HOME")) / "Tavrolinde";
    const fs::path art = fs::path(std::getenv("HOME")) / "leftover-artworks";
    fs::create_directories(folder);
    fs::create_directories(art);
    const std::string dead = std::to_string(tavrolinde_test::ended_process_id());
    // The parent process is certain to be running and is not this one, which makes its id fit for
    // a file that must be kept.
    const std::string alive = std::to_string(getppid());
    // The process id in the middle of the name is what ties a leftover to its process.
    const fs::path stale_cookies = folder / ("cookies-" + dead + "-a1B2c3");
    const fs::path live_cookies = folder / ("cookies-" + alive + "-a1B2c3");
    const fs::path stale_part = art / ("x.jpg.part-" + dead + "-Zz9Yy8");
    const fs::path live_part = art / ("x.jpg.part-" + alive + "-Zz9Yy8");
    // Begins like a cookie file but has no process id in its name, so the clean-up has to leave it
    // alone.
    const fs::path other = art / "cookies-notes";
    for (const fs::path& p : {stale_cookies, live_cookies, stale_part, live_part, other})
        std::ofstream(p) << "session=abc";
    {
        // Creating the client is what clears old cookie files. It puts its own process id into the
        // new name, so that a later client can judge this file in the same way.
        http_client client;
        ASSERT_FALSE(client.cookie_file.empty());
        EXPECT_NE(client.cookie_file.find("cookies-" + std::to_string(getpid()) + "-"), std::string::npos);
        EXPECT_FALSE(fs::exists(stale_cookies));
        EXPECT_TRUE(fs::exists(live_cookies));

        service_stand_in service;
        service.serve_file("/art.png", "png", "image/png");
        // The target is y.png while the leftovers belong to x.jpg: the clean-up covers the folder,
        // not just the file being downloaded.
        EXPECT_EQ(client.download(service.url("/art.png"), (art / "y.png").string()), 0);
        EXPECT_FALSE(fs::exists(stale_part));
        EXPECT_TRUE(fs::exists(live_part));
        EXPECT_TRUE(fs::exists(other));
    }
    // The process this file is named after is still running, so no client would remove it; the
    // test has to.
    fs::remove(live_cookies);
}

TEST(http_client, private_folder_must_not_be_a_link)
{
    const std::filesystem::path cache = std::getenv("XDG_CACHE_HOME");
    const std::filesystem::path elsewhere = cache.parent_path() / "elsewhere";
    const std::filesystem::path cache2 = cache.parent_path() / "cache-linked";
    std::filesystem::create_directories(elsewhere);
    std::filesystem::create_directories(cache2);
    std::filesystem::create_directory_symlink(elsewhere, cache2 / "Tavrolinde");
    std::string saved = cache.string();
    // Set before the client is built, because the constructor looks up the folder. The old value
    // is put back afterwards for the other tests in this process.
    setenv("XDG_CACHE_HOME", cache2.c_str(), 1);
    {
        http_client client;
        // An empty name means that the client works without a cookie file instead of writing
        // through the link.
        EXPECT_TRUE(client.cookie_file.empty());
    }
    setenv("XDG_CACHE_HOME", saved.c_str(), 1);
    // Nothing may have been created at the far end of the link either.
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

TEST(http_client, multipart_sends_fields_in_order_without_expect_or_user_agent)
{
    service_stand_in service;
    service.set_upload_reply(stand_in_reply::text("stored", "text/plain"));
    const std::filesystem::path dir = std::filesystem::path(std::getenv("HOME")) / "upload";
    std::filesystem::create_directories(dir);
    {
        std::ofstream(dir / "clip.wav", std::ios::binary) << "RIFF-data";
    }
    // Large enough that libcurl would otherwise ask "Expect: 100-continue".
    std::vector<unsigned char> big(2 * 1024 * 1024, 0xA5);

    // The three kinds of field are mixed on purpose: the parts must arrive in the order of the
    // vector, not grouped by kind.
    std::vector<core2::http_multipart_form_field_base*> fields{
        new core2::http_multipart_form_field_binary("fingerprint", big),
        new core2::http_multipart_form_field_file("clip", (dir / "clip.wav").string()),
        new core2::http_multipart_form_field_string("user", "u1"),
        new core2::http_multipart_form_field_string("action", "recognize"),
        new core2::http_multipart_form_field_string("song", "s/1")};
    std::string reply;
    EXPECT_EQ(http_client::instance().post_multipart(service.upload_url(), fields, reply), 0);
    EXPECT_TRUE(fields.empty());
    EXPECT_EQ(reply, "stored");

    auto uploads = service.uploads();
    ASSERT_EQ(uploads.size(), 1u);
    const auto& upload = uploads[0];
    EXPECT_FALSE(upload.request.has_header("expect"));
    // Uploads differ from post() here, which does send a user agent.
    EXPECT_FALSE(upload.request.has_header("user-agent"));
    ASSERT_EQ(upload.parts.size(), 5u);
    EXPECT_EQ(upload.parts[0].name, "fingerprint");
    // Binary and file parts both go out under the fixed name "file"; the local name clip.wav is
    // not sent. String parts carry no file name.
    EXPECT_EQ(upload.parts[0].filename, "file");
    EXPECT_EQ(upload.parts[0].content, std::string(big.begin(), big.end()));
    EXPECT_EQ(upload.parts[1].name, "clip");
    EXPECT_EQ(upload.parts[1].filename, "file");
    EXPECT_EQ(upload.parts[1].content, "RIFF-data");
    EXPECT_EQ(upload.parts[2].name, "user");
    EXPECT_EQ(upload.parts[2].filename, "");
    EXPECT_EQ(upload.parts[2].content, "u1");
    EXPECT_EQ(upload.parts[3].content, "recognize");
    EXPECT_EQ(upload.parts[4].content, "s/1");
}

TEST(http_client, upload_with_a_part_that_cannot_be_attached_is_not_sent)
{
    service_stand_in service;
    const std::filesystem::path dir = std::filesystem::path(std::getenv("HOME")) / "unattachable";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "real.wav") << "RIFF";
    // The link leads to a readable file, so the upload is refused for being a link and not for
    // lack of content. The second name, none.wav, does not exist at all.
    std::filesystem::create_symlink(dir / "real.wav", dir / "link.wav");
    for (const char* name : {"link.wav", "none.wav"}) {
        std::vector<core2::http_multipart_form_field_base*> fields{
            new core2::http_multipart_form_field_string("user", "u1"),
            new core2::http_multipart_form_field_file("clip", (dir / name).string())};
        std::string reply;
        // One part that cannot be attached fails the whole form. It is not sent with the remaining
        // fields, as the empty upload list below confirms.
        EXPECT_EQ(http_client::instance().post_multipart(service.upload_url(), fields, reply), -1) << name;
        EXPECT_TRUE(fields.empty());
    }
    EXPECT_TRUE(service.uploads().empty());
}

TEST(http_client, redirected_upload_stays_a_post_and_unfollowed_redirects_fail)
{
    service_stand_in service;
    // After 301, 302 or 303 HTTP clients commonly go on with a GET and drop the body, while 307
    // keeps the method. For uploads all four must repeat the POST with the complete form.
    for (int status : {301, 302, 303, 307}) {
        std::vector<core2::http_multipart_form_field_base*> fields{
            new core2::http_multipart_form_field_string("user", "u1"),
            new core2::http_multipart_form_field_binary("fingerprint", {1, 2, 3})};
        std::string reply;
        EXPECT_EQ(http_client::instance().post_multipart(service.redirect_url(service.upload_url(), status),
                                                         fields, reply),
                  0)
            << status;
        EXPECT_EQ(reply, "OK") << status;
    }
    auto uploads = service.uploads();
    ASSERT_EQ(uploads.size(), 4u);
    for (const auto& upload : uploads) {
        EXPECT_EQ(upload.request.method, "POST");
        ASSERT_EQ(upload.parts.size(), 2u);
        EXPECT_EQ(upload.parts[0].content, "u1");
        EXPECT_EQ(upload.parts[1].content, "\x01\x02\x03");
    }

    // A JSON call does not follow redirects: the redirect is its answer, and a failure.
    std::string reply;
    // The status of the redirect itself, 302, is returned, and the address it names is never
    // asked.
    EXPECT_EQ(http_client::instance().post(service.redirect_url(service.json_url()), "application/json", "{}",
                                           reply),
              302);
    EXPECT_TRUE(service.json_requests().empty());
}

TEST(http_client, transfers_that_break_off_after_the_status_line_fail)
{
    service_stand_in service;
    http_client& client = http_client::instance();
    std::string reply;
    // The reply starts like a success and then ends early. The result has to come from the whole
    // transfer, not from the status line, or half a reply would count as 0.
    EXPECT_EQ(client.post(service.truncated_url(4000), "application/json", "{}", reply), -1);
    std::vector<unsigned char> bytes;
    EXPECT_EQ(client.get(service.truncated_url(4000), bytes), -1);
    // What had arrived before the break is thrown away.
    EXPECT_TRUE(bytes.empty());
    std::vector<core2::http_multipart_form_field_base*> fields{
        new core2::http_multipart_form_field_string("user", "u")};
    EXPECT_EQ(client.post_multipart(service.truncated_url(4000), fields, reply), -1);
}

TEST(http_client, replies_in_memory_are_capped)
{
    service_stand_in service;
    http_client& client = http_client::instance();
    std::string reply;
    // One byte above the limit fails the transfer. The text may hold a part of the reply
    // afterwards, but never more than the limit.
    EXPECT_EQ(client.post(service.large_url(http_client::max_reply_bytes + 1), "application/json", "{}", reply),
              -1);
    EXPECT_LE(reply.size(), http_client::max_reply_bytes);
    // 1 << 20 is 1,048,576 bytes, a large reply that still has to arrive complete.
    EXPECT_EQ(client.post(service.large_url(1 << 20), "application/json", "{}", reply), 0);
    EXPECT_EQ(reply, std::string(1 << 20, 'x'));
}

TEST(http_client, downloads_go_to_a_file_whole_or_not_at_all)
{
    service_stand_in service;
    http_client& client = http_client::instance();
    const std::filesystem::path dir = std::filesystem::path(std::getenv("HOME")) / "downloads";
    std::filesystem::create_directories(dir);
    const std::string target = (dir / "cover.jpg").string();
    // Reads the file again on each call, so it shows what is on disk at that moment.
    auto content = [&] {
        std::ifstream in(target, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };

    // The limit is inclusive: 300000 bytes pass with a limit of 300000, and the first failure
    // below has 300001.
    EXPECT_EQ(client.download(service.large_url(300000), target, 300000), 0);
    EXPECT_EQ(content(), std::string(300000, 'x'));

    // Failures keep the file as it was and leave nothing beside it.
    struct
    {
        std::string url;
        std::uint64_t cap;
    } failures[] = {{service.large_url(300001), 300000},
                    {service.truncated_url(4000), http_client::max_download_bytes},
                    {service.status_url(404), http_client::max_download_bytes},
                    {service.redirect_url("file:///etc/hostname"), http_client::max_download_bytes}};
    for (const auto& f : failures) {
        // The target already holds the first download, so a failure that emptied or overwrote it
        // would show in the content check.
        EXPECT_NE(client.download(f.url, target, f.cap), 0) << f.url;
        EXPECT_EQ(content(), std::string(300000, 'x')) << f.url;
    }
    // One entry in the folder, the target itself: a partial file that was not removed would make
    // it two.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
    // A target that cannot be created, here in a folder that does not exist, has a result of its
    // own, which tells a local problem from a failed transfer.
    EXPECT_EQ(client.download(service.url("/art.png"), (dir / "missing" / "a.png").string()),
              http_client::download_file_failed);
}

TEST(http_client, url_escape_round_trip)
{
    http_client& client = http_client::instance();
    // The slash is escaped too, so the result fits into a single path segment or parameter. The
    // last letter is two bytes in UTF-8, and each byte is escaped separately.
    EXPECT_EQ(client.escape("a b/ü"), "a%20b%2F%C3%BC");
    // %00 turns into a real zero byte in the middle of the text. The expected string therefore
    // names its length: a, blank, b, slash, two bytes for the letter, zero and z make 8.
    EXPECT_EQ(client.unescape("a%20b%2F%C3%BC%00z"), std::string("a b/\xC3\xBC\0z", 8));
}

} // namespace

namespace {

std::string write_temp_file(const std::string& name, const std::string& content)
{
    std::filesystem::path path = std::filesystem::path(std::getenv("HOME")) / name;
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // when its path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
}

TEST(http_client, verifies_the_server_certificate_and_host)
{
    test_support::test_authority authority = test_support::make_test_authority();
    std::string ca_file = write_temp_file("test-ca.pem", authority.certificate_pem);
    // The first case is the one that may connect. The others each break one condition: no
    // authority signed the certificate, the client was not told to trust the authority, or the
    // certificate names another host than 127.0.0.1.
    struct
    {
        const char* what;
        test_support::stand_in_tls certificate;
        bool trust_authority;
        bool reached;
    } cases[] = {
        {"signed by a trusted authority", test_support::make_server_certificate("IP:127.0.0.1", &authority),
         true, true},
        {"self-signed", test_support::make_server_certificate("IP:127.0.0.1", nullptr), true, false},
        {"authority not trusted", test_support::make_server_certificate("IP:127.0.0.1", &authority), false,
         false},
        {"issued for another host", test_support::make_server_certificate("DNS:elsewhere.test", &authority),
         true, false},
    };
    for (const auto& c : cases) {
        service_stand_in service(c.certificate);
        // A client of its own, so that the authority set here does not carry over to the shared
        // one or to the next case.
        http_client client;
        client.set_ca_file(c.trust_authority ? ca_file : std::string());
        std::string reply;
        int expected = c.reached ? 0 : -1;
        EXPECT_EQ(client.post(service.json_url(), "application/json", "{\"id\":1}", reply), expected)
            << c.what;
        std::vector<unsigned char> bytes;
        // Nothing is served at /none, so 404 proves that the connection was accepted and a request
        // was answered. With a refused certificate there is no HTTP status, just -1.
        EXPECT_EQ(client.get(service.url("/none"), bytes), c.reached ? 404 : -1) << c.what;
        std::vector<core2::http_multipart_form_field_base*> fields{
            new core2::http_multipart_form_field_string("user", "u")};
        EXPECT_EQ(client.post_multipart(service.upload_url(), fields, reply), expected) << c.what;
        // For a refused certificate the server must not have seen a request at all: the check
        // comes before the body is sent.
        EXPECT_EQ(service.json_requests().size(), c.reached ? 1u : 0u) << c.what;
    }
}

} // namespace

namespace {

// A transfer that began over https follows redirects to https only: one to plain http fails
// as a failed transfer does, and the plain server hears nothing (neither the form nor the
// cookies). A transfer that began over plain http still follows one to https.
TEST(http_client, redirects_from_https_lead_to_https_only)
{
    test_support::test_authority authority = test_support::make_test_authority();
    const std::string ca_file = write_temp_file("redirect-ca.pem", authority.certificate_pem);
    // Both https servers use this certificate and the client trusts its authority, so a refused
    // redirect cannot be put down to the certificate.
    const test_support::stand_in_tls certificate =
        test_support::make_server_certificate("IP:127.0.0.1", &authority);
    const std::filesystem::path dir = std::filesystem::path(std::getenv("HOME")) / "redirected";
    std::filesystem::create_directories(dir);
    const std::string target = (dir / "cover.png").string();
    const struct
    {
        const char* what;
        bool from_tls;
        bool to_tls;
        bool followed;
    } cases[] = {
        {"https to http", true, false, false},
        {"https to https", true, true, true},
        {"http to https", false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto stand_in = [&](bool tls) {
            // Servers are made anew for each case, so the request counts below start from zero.
            return tls ? std::make_unique<service_stand_in>(certificate) : std::make_unique<service_stand_in>();
        };
        const auto from = stand_in(c.from_tls);
        const auto to = stand_in(c.to_tls);
        to->serve_file("/cover.png", "png", "image/png");
        http_client client;
        client.set_ca_file(ca_file);
        // A session cookie, set over the first address as signing in sets it.
        from->serve_file("/login", "ok", "text/plain", {{"Set-Cookie", "session=abc123; Path=/"}});
        std::vector<unsigned char> bytes;
        ASSERT_EQ(client.get(from->url("/login"), bytes), 0);
        const int expected = c.followed ? 0 : -1;

        std::vector<core2::http_multipart_form_field_base*> fields{
            new core2::http_multipart_form_field_string("user", "user-1"),
            new core2::http_multipart_form_field_binary("fingerprint", {1, 2, 3})};
        std::string reply;
        EXPECT_EQ(client.post_multipart(from->redirect_url(to->upload_url()), fields, reply), expected);
        EXPECT_EQ(client.get(from->redirect_url(to->url("/cover.png")), bytes), expected);
        // A file left by an earlier case would make the existence check below pass without a
        // download.
        std::filesystem::remove(target);
        EXPECT_EQ(client.download(from->redirect_url(to->url("/cover.png")), target), expected);
        EXPECT_EQ(std::filesystem::exists(target), c.followed);

        const auto uploads = to->uploads();
        // A followed case brings three requests to the second server: the upload, the get and the
        // download. The sign-in went to the first server and is not counted here.
        EXPECT_EQ(to->requests().size(), c.followed ? 3u : 0u);
        // An assertion that ends the test, because uploads[0] is read below when the redirect was
        // followed.
        ASSERT_EQ(uploads.size(), c.followed ? 1u : 0u);
        if (c.followed) {
            ASSERT_EQ(uploads[0].parts.size(), 2u);
            EXPECT_EQ(uploads[0].parts[0].content, "user-1");
            EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "png");
        }
    }
}

} // namespace
