// A stand-in of the maker's service for tests and development: an HTTP server on
// 127.0.0.1 or a chosen address (an ephemeral port) that answers JSON-RPC 2.0 requests by their "id" with
// replies each test scripts, receives multipart uploads, serves static files, and answers
// with chosen HTTP statuses. Every request is recorded.
#pragma once

#include "core/net/json.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

struct stand_in_reply
{
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    // Extra headers, e.g. Set-Cookie.
    std::vector<std::pair<std::string, std::string>> headers;
    // Waited before the reply is sent; cut short when the stand-in stops.
    std::chrono::milliseconds delay{0};

    // {"jsonrpc":"2.0","id":id,"result":result}
    static stand_in_reply result(int id, const json_object& result);
    // {"jsonrpc":"2.0","id":0,"error":{"code":code,"message":message}}
    static stand_in_reply error(int code, const std::string& message);
    // Any text as the body, well-formed or not.
    static stand_in_reply text(std::string body, std::string content_type = "application/json");
    // Status 200 with an empty body.
    static stand_in_reply empty();
    // The given status with a short text body.
    static stand_in_reply http_status(int status);

    stand_in_reply& after(std::chrono::milliseconds wait)
    {
        delay = wait;
        return *this;
    }
};

struct recorded_request
{
    std::string method;
    std::string path;
    std::string body;
    // Header names in lower case, in arrival order.
    std::vector<std::pair<std::string, std::string>> headers;

    bool has_header(const std::string& lower_case_name) const;
    std::string header(const std::string& lower_case_name) const;
};

struct recorded_part
{
    std::string name;
    std::string filename;
    std::string content_type;
    std::string content;
};

struct recorded_upload
{
    recorded_request request;
    // The form's parts in the order they were sent.
    std::vector<recorded_part> parts;
};

struct stand_in_tls
{
    std::string certificate_pem;
    std::string private_key_pem;
};

// What the service expects of one call: its method name, whether "userId" is among its
// params, and the params members it requires with their kinds.
struct stand_in_method
{
    int id = 0;
    std::string method;
    bool user_id = true;
    std::vector<std::pair<std::string, json_value::type_t>> required;
};

// The calls the stand-in knows, by message id.
const std::map<int, stand_in_method>& stand_in_methods();

class service_stand_in
{
public:
    using json_handler = std::function<stand_in_reply(const json_object& request)>;

    // Starts serving at once; with `tls`, HTTPS with that certificate.
    service_stand_in();
    explicit service_stand_in(const stand_in_tls& tls);
    // Plain HTTP on the given IPv4 address ("172.31.0.1") instead of 127.0.0.1.
    explicit service_stand_in(const std::string& host);
    ~service_stand_in();

    service_stand_in(const service_stand_in&) = delete;
    service_stand_in& operator=(const service_stand_in&) = delete;

    int port() const;
    // "http://HOST:PORT" (https with TLS).
    std::string base_url() const;
    std::string url(const std::string& path) const { return base_url() + path; }
    // POST JSON-RPC requests here.
    std::string json_url() const { return url("/json-rpc"); }
    // POST multipart uploads here.
    std::string upload_url() const { return url("/upload"); }
    // Any method: answers with that status, e.g. status_url(404).
    std::string status_url(int status) const { return url("/status/" + std::to_string(status)); }
    // Any method: answers "slow" after the given time, or when the stand-in stops.
    std::string slow_url(std::chrono::milliseconds wait) const
    {
        return url("/slow/" + std::to_string(wait.count()));
    }
    // GET or POST: a redirect with `status` (301, 302, 303, 307, 308) to `target`.
    std::string redirect_url(const std::string& target, int status = 302) const;
    // GET or POST: "200" announcing `announced` bytes, of which only the first half is sent
    // before the connection is dropped.
    std::string truncated_url(std::size_t announced) const
    {
        return url("/truncated/" + std::to_string(announced));
    }
    // GET or POST: a 200 reply of `bytes` bytes ('x'), made as they are sent, chunked.
    std::string large_url(std::size_t bytes) const { return url("/large/" + std::to_string(bytes)); }

    // The JSON-RPC request with this "id" is answered by the handler. Without one, a
    // request gets {"jsonrpc":"2.0","id":<its id>,"result":{}}; an unreadable body gets
    // the error -32700. A call (a body with a "method") of a known id whose shape is wrong (method name,
    // required params and their kinds) gets the error -32602 and is listed in
    // shape_errors(); scripted replies and handlers see only well-formed requests.
    void on_json(int id, json_handler handler);
    // The next requests with this "id" get these replies, one each, before the handler.
    void script_json(int id, std::vector<stand_in_reply> replies);
    // The same reply to every request with this "id".
    void reply_json(int id, const stand_in_reply& reply);
    // The reply to uploads (default: 200 "OK").
    void set_upload_reply(const stand_in_reply& reply);
    // A GET of `path` returns these bytes (other paths: 404).
    void serve_file(const std::string& path, std::string bytes, std::string content_type = "image/jpeg",
                    std::vector<std::pair<std::string, std::string>> headers = {});

    std::vector<recorded_request> json_requests() const;
    // The parsed requests with this "id", in arrival order.
    std::vector<json_object> received(int id) const;
    // One line per malformed request of a known call, e.g. "id 3: params.songs is not an array".
    std::vector<std::string> shape_errors() const;
    std::vector<recorded_upload> uploads() const;
    // Every request, in arrival order.
    std::vector<recorded_request> requests() const;

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

} // namespace test_support
