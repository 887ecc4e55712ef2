/*
 * Runs an HTTP or HTTPS server on a background thread, records what it receives and answers with
 * replies chosen beforehand. A constructor picks the server type and address, then start()
 * installs the routes, binds a port and launches the thread; the destructor stops and joins it.
 * Each route records its request before replying, so a client that has its answer can already find
 * the request in the records. Route handlers run on the server's threads while tests set replies
 * and read records from their own, so both sides share one mutex, and the getters return copies.
 */
#include "support/service_stand_in.h"

#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace test_support {

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// The body is a separate argument because a route that reads through a content reader has to
// collect it itself. Names are lowered here once, which is what has_header() and header() rely on;
// a header sent twice gives two entries.
recorded_request record(const httplib::Request& req, std::string body)
{
    recorded_request r;
    r.method = req.method;
    r.path = req.path;
    r.body = std::move(body);
    for (const auto& [name, value] : req.headers)
        r.headers.emplace_back(lower(name), value);
    return r;
}

std::string text_of(const json_object& o)
{
    std::string out;
    json_value(o).serialize(out);
    return out;
}

using kind = json_value::type_t;

// Each name carries its article so that it fits after "is not " in a problem line, as in
// "params.songs is not an array".
const char* kind_name(kind k)
{
    switch (k) {
    case json_value::null_type: return "null";
    case json_value::bool_type: return "a boolean";
    case json_value::number_type: return "a number";
    case json_value::string_type: return "a string";
    case json_value::array_type: return "an array";
    case json_value::object_type: return "an object";
    }
    return "?";
}

// The problems of a request's shape against its call, empty when it is well-formed.
std::vector<std::string> shape_problems(const json_object& request, const stand_in_method& call)
{
    std::vector<std::string> problems;
    // Adds at most one problem per key, either missing or of the wrong kind. With where "params.",
    // key "songs" and a string as the value, it adds "params.songs is not an array".
    auto check = [&](const json_object& o, const std::string& where, const std::string& key, kind k) {
        auto it = o.find(key);
        if (it == o.end())
            problems.push_back(where + key + " is missing");
        else if (it->second.type() != k)
            problems.push_back(where + key + " is not " + kind_name(k));
    };
    check(request, "", "jsonrpc", json_value::string_type);
    check(request, "", "id", json_value::number_type);
    check(request, "", "method", json_value::string_type);
    check(request, "", "params", json_value::object_type);
    auto method = request.find("method");
    if (method != request.end() && method->second.as_string() != call.method)
        problems.push_back("method " + method->second.as_string() + " is not " + call.method);
    // A missing params member was already reported by the check above. Going on would dereference
    // the end iterator.
    auto params_it = request.find("params");
    if (params_it == request.end())
        return problems;
    const json_object& params = params_it->second.as_object();
    check(params, "params.", "product", json_value::string_type);
    check(params, "params.", "productVersion", json_value::number_type);
    check(params, "params.", "APIVersion", json_value::number_type);
    // Three cases: calls with user_id must carry a string userId, id 1 must not carry one at all,
    // and other calls without user_id, such as id 13, may have it or not.
    if (call.user_id)
        check(params, "params.", "userId", json_value::string_type);
    else if (call.id == 1 && params.count("userId"))
        problems.push_back("params.userId is not expected");
    // Only the listed members are checked; extra ones pass unnoticed. For id 10 both songId and
    // media_type must be strings.
    for (const auto& [key, k] : call.required)
        check(params, "params.", key, k);
    return problems;
}

} // namespace

const std::map<int, stand_in_method>& stand_in_methods()
{
    // Built once, on the first call. The language makes that initialisation thread-safe and the
    // map is const afterwards, so server threads read it without the mutex and the returned
    // reference stays valid.
    static const std::map<int, stand_in_method> methods = [] {
        const kind number = json_value::number_type, text = json_value::string_type,
                   array = json_value::array_type, boolean = json_value::bool_type;
        // The id selects the entry, not the method name: ids 1 and 2 are both "login" but differ
        // in userId and in required params. A new call needs an id of its own, because emplace
        // below keeps the first entry of a repeated id.
        std::vector<stand_in_method> list = {
            {1, "login", false, {{"requestTrustedStatus", number}}},
            {2, "login", true, {{"debug", number}, {"response", number}}},
            {3, "upload_songs", true, {{"songs", array}}},
            {4, "upload_playlists", true, {{"playlists", array}}},
            {5, "get_mood_map", true, {{"songs", array}}},
            {6, "upload_listens", true, {{"listens", array}}},
            {7, "get_artwork", true, {{"songs", array}}},
            {8, "get_artwork", true, {{"songs", array}}},
            {9, "artwork_preference", true, {{"preferences", array}}},
            {10, "song_recognize", true, {{"songId", text}, {"media_type", text}}},
            {11, "get_tags", true, {{"songs", array}}},
            {12, "account_register", true, {{"account", text}, {"password", number}, {"login", boolean}}},
            // Names the account either by "userId" or by "account".
            {13, "account_set_features", false, {}},
            {14, "account_get_features", true, {}},
            {15, "account_change_password", true, {{"resetPassword", number}}},
            {16, "get_account_online_peers", true, {}},
            {17, "get_song_peers", true, {{"songId", text}}},
        };
        std::map<int, stand_in_method> by_id;
        for (auto& m : list)
            by_id.emplace(m.id, m);
        return by_id;
    }();
    return methods;
}

// The id goes into the reply as given, so a handler must pass the id it was registered for if the
// client matches replies by id.
stand_in_reply stand_in_reply::result(int id, const json_object& result)
{
    json_object reply;
    write_string(reply, "jsonrpc", "2.0");
    write_int(reply, "id", id);
    write_object(reply, "result", result);
    return text(text_of(reply));
}

// The failure is told in the body only: the HTTP status stays 200, so a client has to look for the
// "error" member. The id is 0 whatever the request's id was.
stand_in_reply stand_in_reply::error(int code, const std::string& message)
{
    json_object error;
    write_int(error, "code", code);
    write_string(error, "message", message);
    json_object reply;
    write_string(reply, "jsonrpc", "2.0");
    write_int(reply, "id", 0);
    write_object(reply, "error", error);
    return text(text_of(reply));
}

// The other factories end here, so they share the defaults of status 200, no extra headers and no
// delay unless they change them afterwards.
stand_in_reply stand_in_reply::text(std::string body, std::string content_type)
{
    stand_in_reply r;
    r.body = std::move(body);
    r.content_type = std::move(content_type);
    return r;
}

stand_in_reply stand_in_reply::empty()
{
    return text(std::string(), "text/plain");
}

// The body repeats the number, so http_status(404) sends "status 404" as plain text.
stand_in_reply stand_in_reply::http_status(int status)
{
    stand_in_reply r = text("status " + std::to_string(status), "text/plain");
    r.status = status;
    return r;
}

// Compares exactly against names that record() has lowered, so "content-type" can match and
// "Content-Type" cannot.
bool recorded_request::has_header(const std::string& name) const
{
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; });
}

// Returns the first match. An absent header and one with an empty value both give an empty string;
// has_header() tells them apart.
std::string recorded_request::header(const std::string& name) const
{
    for (const auto& h : headers) {
        if (h.first == name)
            return h.second;
    }
    return std::string();
}

// The server's routes capture a pointer to this object, so it must stay in place until stop() has
// joined the thread. Host, server and tls are set before start() and port during it; the members
// after the mutex are shared with the server's threads and need the lock.
struct service_stand_in::impl
{
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    std::string host = "127.0.0.1";
    int port = 0;
    bool tls = false;

    mutable std::mutex mutex;
    // Wakes replies that are sitting out a delay, so that stopping does not have to wait for them.
    std::condition_variable stopping_cv;
    bool stopping = false;
    std::map<int, json_handler> json_handlers;
    // Replies waiting per id, taken from the front and used up before json_handlers is consulted.
    std::map<int, std::vector<stand_in_reply>> scripts;
    // Holds every readable request, also those whose shape was wrong, so tests can inspect what
    // was turned down.
    std::map<int, std::vector<json_object>> received;
    std::vector<std::string> shape_errors;
    stand_in_reply upload_reply = stand_in_reply::text("OK", "text/plain");
    struct served_file
    {
        std::string bytes;
        std::string content_type;
        std::vector<std::pair<std::string, std::string>> headers;
    };
    std::map<std::string, served_file> files;
    // Requests of all routes go here through remember(); those to /json-rpc are stored a second
    // time in the list below.
    std::vector<recorded_request> all;
    std::vector<recorded_request> json;
    std::vector<recorded_upload> uploads;

    // Waits, unless the stand-in stops first.
    void wait(std::chrono::milliseconds delay)
    {
        if (delay.count() <= 0)
            return;
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate is tested before sleeping, so a stop that came first ends the wait at
        // once, and a spurious wake-up does not cut the delay short. The mutex is free during the
        // sleep, so other requests go on.
        stopping_cv.wait_for(lock, delay, [&] { return stopping; });
    }

    // Call this without holding the mutex: wait() locks it when the reply has a delay, and locking
    // it twice on one thread is undefined. The delay blocks the calling server thread.
    void send(const stand_in_reply& reply, httplib::Response& res)
    {
        wait(reply.delay);
        res.status = reply.status;
        for (const auto& [name, value] : reply.headers)
            res.set_header(name, value);
        res.set_content(reply.body, reply.content_type.c_str());
    }

    // Takes the lock itself, so callers must not hold it.
    void remember(const recorded_request& r)
    {
        std::lock_guard<std::mutex> lock(mutex);
        all.push_back(r);
    }

    void install_routes();
    void start();
    void stop();
};

// httplib tries patterns in the order they were added, so the GET route that matches every path
// has to come last or it would hide the GET routes for status, slow and the others.
void service_stand_in::impl::install_routes()
{
    server->Post("/json-rpc", [this](const httplib::Request& req, httplib::Response& res) {
        recorded_request r = record(req, req.body);
        remember(r);
        json_value request;
        std::string error;
        parse_json(req.body.data(), req.body.data() + req.body.size(), request, &error);
        int32_t id = 0;
        read_int(request.as_object(), "id", id);
        // A body that parses to an array or a bare value is turned down like broken JSON, because
        // the checks and handlers below work on an object.
        const bool readable = error.empty() && request.is_object();
        std::vector<std::string> problems;
        auto call = stand_in_methods().find(id);
        // Bodies without a method are not calls (tests of the HTTP layer send such).
        if (readable && call != stand_in_methods().end() && request.as_object().count("method"))
            problems = shape_problems(request.as_object(), call->second);
        json_handler handler;
        std::optional<stand_in_reply> scripted;
        {
            // One lock covers storing the request, taking a scripted reply and copying the
            // handler. Two requests with the same id arriving together therefore get different
            // scripted replies.
            std::lock_guard<std::mutex> lock(mutex);
            json.push_back(r);
            if (readable)
                received[id].push_back(request.as_object());
            for (const std::string& problem : problems)
                shape_errors.push_back("id " + std::to_string(id) + ": " + problem);
            auto script = scripts.find(id);
            // A request with shape problems leaves the script untouched, so the next well-formed
            // one still gets the first reply.
            if (problems.empty() && script != scripts.end() && !script->second.empty()) {
                scripted = script->second.front();
                script->second.erase(script->second.begin());
            }
            // The handler is copied and later run without the lock, so it may itself call
            // on_json() or the getters. It may also run on several threads at once and must guard
            // its own state.
            auto it = json_handlers.find(id);
            if (it != json_handlers.end())
                handler = it->second;
        }
        // The order sets the precedence: unreadable, wrong shape, script, handler, empty result.
        // With two scripted replies and a handler for id 3, the first two good requests use the
        // script and the third reaches the handler. The error reply names only the first problem,
        // while shape_errors keeps them all.
        if (!readable)
            send(stand_in_reply::error(-32700, "Parse error"), res);
        else if (!problems.empty())
            send(stand_in_reply::error(-32602, "Invalid params: " + problems.front()), res);
        else if (scripted)
            send(*scripted, res);
        else if (handler)
            send(handler(request.as_object()), res);
        else
            send(stand_in_reply::result(id, json_object{}), res);
    });

    // Taking a content reader makes the route responsible for reading the body, so it arrives in
    // pieces and has to be gathered below.
    server->Post("/upload", [this](const httplib::Request& req, httplib::Response& res,
                                   const httplib::ContentReader& content_reader) {
        recorded_upload upload;
        if (req.is_multipart_form_data()) {
            // The first callback opens a part and the second adds data to the latest one. A large
            // part can arrive in several pieces, hence append. Returning false from either would
            // abort the reading.
            content_reader(
                [&](const httplib::MultipartFormData& file) {
                    upload.parts.push_back(recorded_part{file.name, file.filename, file.content_type, {}});
                    return true;
                },
                [&](const char* data, size_t length) {
                    if (!upload.parts.empty())
                        upload.parts.back().content.append(data, length);
                    return true;
                });
            // The raw body is not kept for a form; its contents are in the parts. Other bodies
            // take the branch below and leave the parts empty.
            upload.request = record(req, std::string());
        } else {
            std::string body;
            content_reader([&](const char* data, size_t length) {
                body.append(data, length);
                return true;
            });
            upload.request = record(req, body);
        }
        remember(upload.request);
        stand_in_reply reply;
        {
            std::lock_guard<std::mutex> lock(mutex);
            uploads.push_back(upload);
            // Copied under the lock and sent after it, so set_upload_reply() may change the reply
            // meanwhile.
            reply = upload_reply;
        }
        send(reply, res);
    });

    // The route pattern admits exactly three digits, so std::stoi cannot fail or overflow here.
    auto status = [this](const httplib::Request& req, httplib::Response& res) {
        remember(record(req, req.body));
        send(stand_in_reply::http_status(std::stoi(req.matches[1])), res);
    };
    server->Get(R"(/status/(\d{3}))", status);
    server->Post(R"(/status/(\d{3}))", status);

    auto slow = [this](const httplib::Request& req, httplib::Response& res) {
        remember(record(req, req.body));
        send(stand_in_reply::text("slow", "text/plain")
                 .after(std::chrono::milliseconds(std::stol(req.matches[1]))),
             res);
    };
    server->Get(R"(/slow/(\d+))", slow);
    server->Post(R"(/slow/(\d+))", slow);

    // The target comes from the "to" parameter, which httplib has already decoded; without a
    // "status" parameter the redirect is a 302.
    auto redirect = [this](const httplib::Request& req, httplib::Response& res) {
        remember(record(req, req.body));
        int status = req.has_param("status") ? std::stoi(req.get_param_value("status")) : 302;
        res.set_redirect(req.get_param_value("to"), status);
    };
    server->Get("/redirect", redirect);
    server->Post("/redirect", redirect);

    // The full size goes out as the content length but only half is written. For /truncated/1000
    // the first call sends 500 bytes, and the next one, at offset 500, returns false, which makes
    // httplib close the connection.
    auto truncated = [this](const httplib::Request& req, httplib::Response& res) {
        remember(record(req, req.body));
        const std::size_t announced = std::stoul(req.matches[1]);
        res.set_content_provider(announced, "application/octet-stream",
                                 [announced](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     if (offset >= announced / 2)
                                         return false; // drops the connection
                                     std::string half(announced / 2 - offset, 'h');
                                     return sink.write(half.data(), half.size());
                                 });
    };
    server->Get(R"(/truncated/(\d+))", truncated);
    server->Post(R"(/truncated/(\d+))", truncated);

    auto large = [this](const httplib::Request& req, httplib::Response& res) {
        remember(record(req, req.body));
        const std::size_t total = std::stoul(req.matches[1]);
        // Chunked: the size is not announced, so only counting the bytes can cap it.
        res.set_chunked_content_provider("application/octet-stream",
                                         [total](std::size_t offset, httplib::DataSink& sink) {
                                             // One shared block of 65536 bytes is reused for all
                                             // replies, so a large body costs no memory of its
                                             // own. A total of 100000 is sent as 65536 and then
                                             // 34464 bytes.
                                             static const std::string chunk(64 * 1024, 'x');
                                             if (offset >= total) {
                                                 // Ends the chunked body properly; without it the
                                                 // client could not tell a complete reply from a
                                                 // broken one.
                                                 sink.done();
                                                 return true;
                                             }
                                             std::size_t n = std::min(chunk.size(), total - offset);
                                             return sink.write(chunk.data(), n);
                                         });
    };
    server->Get(R"(/large/(\d+))", large);
    server->Post(R"(/large/(\d+))", large);

    server->Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
        remember(record(req, req.body));
        std::unique_lock<std::mutex> lock(mutex);
        auto it = files.find(req.path);
        if (it == files.end()) {
            lock.unlock();
            send(stand_in_reply::http_status(404), res);
            return;
        }
        // Bytes and headers are copied before unlocking, because serve_file() may replace the
        // entry while the reply is being sent.
        stand_in_reply reply = stand_in_reply::text(it->second.bytes, it->second.content_type);
        reply.headers = it->second.headers;
        lock.unlock();
        send(reply, res);
    });
}

void service_stand_in::impl::start()
{
    install_routes();
    port = server->bind_to_any_port(host);
    // Throwing here is possible without cleanup because the thread has not been started; the
    // destructor would not run for a constructor that threw.
    if (port <= 0)
        throw std::runtime_error("service stand-in: cannot bind to " + host);
    // The socket listens already; the loop below only accepts.
    thread = std::thread([this] { server->listen_after_bind(); });
    // A stop before the loop has started would be lost and leave the loop running for good.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls every millisecond. The deadline keeps a server that never gets running from hanging
    // the constructor.
    while (!server->is_running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The order matters. The flag is set under the mutex so that a thread about to sleep in wait()
// cannot miss it, the notification releases delayed replies, and only then is the server stopped
// and its thread joined. Without the wake-up, the join could last as long as the longest delay.
void service_stand_in::impl::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    stopping_cv.notify_all();
    server->stop();
    if (thread.joinable())
        thread.join();
}

service_stand_in::service_stand_in() : impl_(std::make_unique<impl>())
{
    impl_->server = std::make_unique<httplib::Server>();
    impl_->start();
}

service_stand_in::service_stand_in(const std::string& host) : impl_(std::make_unique<impl>())
{
    // Must be set before start(), which binds to it.
    impl_->host = host;
    impl_->server = std::make_unique<httplib::Server>();
    impl_->start();
}

service_stand_in::service_stand_in(const stand_in_tls& tls) : impl_(std::make_unique<impl>())
{
    // The BIOs read the strings in place without copying, so both strings must outlive the parsing
    // below.
    BIO* cert_bio = BIO_new_mem_buf(tls.certificate_pem.data(), static_cast<int>(tls.certificate_pem.size()));
    BIO* key_bio = BIO_new_mem_buf(tls.private_key_pem.data(), static_cast<int>(tls.private_key_pem.size()));
    X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    BIO_free(cert_bio);
    BIO_free(key_bio);
    if (!cert || !key)
        throw std::runtime_error("service stand-in: unreadable certificate or key");
    impl_->server = std::make_unique<httplib::SSLServer>(cert, key);
    // The server's TLS context holds its own references to both objects, so the ones made here are
    // released.
    X509_free(cert);
    EVP_PKEY_free(key);
    // Only affects the scheme in base_url(); the encryption itself comes from the server type.
    impl_->tls = true;
    impl_->start();
}

service_stand_in::~service_stand_in()
{
    impl_->stop();
}

int service_stand_in::port() const
{
    return impl_->port;
}

std::string service_stand_in::base_url() const
{
    return std::string(impl_->tls ? "https" : "http") + "://" + impl_->host + ":" + std::to_string(impl_->port);
}

std::string service_stand_in::redirect_url(const std::string& target, int status) const
{
    // The target is encoded so that its own "?" and "&" stay inside "to". Unencoded, "/a?x=1&y=2"
    // would lose "y=2" to the redirect request's parameters.
    return url("/redirect?status=" + std::to_string(status) + "&to=" + httplib::detail::encode_query_param(target));
}

// Replaces an earlier handler for the id. An empty function brings back the default empty result.
void service_stand_in::on_json(int id, json_handler handler)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->json_handlers[id] = std::move(handler);
}

// Appends to what is still waiting, so repeated calls queue up in order.
void service_stand_in::script_json(int id, std::vector<stand_in_reply> replies)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto& script = impl_->scripts[id];
    script.insert(script.end(), replies.begin(), replies.end());
}

// Sets the handler for the id, replacing any other, and keeps its own copy of the reply.
void service_stand_in::reply_json(int id, const stand_in_reply& reply)
{
    on_json(id, [reply](const json_object&) { return reply; });
}

void service_stand_in::set_upload_reply(const stand_in_reply& reply)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->upload_reply = reply;
}

// The path is matched exactly, with its leading slash and without a query string. Serving the same
// path again replaces the file.
void service_stand_in::serve_file(const std::string& path, std::string bytes, std::string content_type,
                                  std::vector<std::pair<std::string, std::string>> headers)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->files[path] = impl::served_file{std::move(bytes), std::move(content_type), std::move(headers)};
}

std::vector<recorded_request> service_stand_in::json_requests() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->json;
}

// An id that was never received gives an empty list.
std::vector<json_object> service_stand_in::received(int id) const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto it = impl_->received.find(id);
    return it == impl_->received.end() ? std::vector<json_object>() : it->second;
}

std::vector<std::string> service_stand_in::shape_errors() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->shape_errors;
}

std::vector<recorded_upload> service_stand_in::uploads() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->uploads;
}

std::vector<recorded_request> service_stand_in::requests() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->all;
}

} // namespace test_support
