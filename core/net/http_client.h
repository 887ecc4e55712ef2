// The process-wide HTTP client of the service traffic, on libcurl's easy interface: JSON
// POSTs, GETs of pictures and multipart uploads. TLS is verified, only http and https are
// spoken, a transfer that began over https is redirected to https only, and cookies live
// in a private per-user file.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace core2 {

// One field of a multipart form.
class http_multipart_form_field_base
{
public:
    http_multipart_form_field_base() = default;
    explicit http_multipart_form_field_base(std::string name_) : name(std::move(name_)) {}
    virtual ~http_multipart_form_field_base() = default;

    // Appends the field to the form; false when it could not be added.
    virtual bool add_to(curl_mime* form) const = 0;

    std::string name;
};

class http_multipart_form_field_string : public http_multipart_form_field_base
{
public:
    http_multipart_form_field_string() = default;
    http_multipart_form_field_string(std::string name_, std::string value_)
        : http_multipart_form_field_base(std::move(name_)), value(std::move(value_))
    {
    }
    bool add_to(curl_mime* form) const override;

    std::string value;
};

// A file part, sent under the part file name "file". Only a regular file is sent, never
// what a symbolic link points to.
class http_multipart_form_field_file : public http_multipart_form_field_base
{
public:
    http_multipart_form_field_file() = default;
    http_multipart_form_field_file(std::string name_, std::string path_)
        : http_multipart_form_field_base(std::move(name_)), path(std::move(path_))
    {
    }
    bool add_to(curl_mime* form) const override;

    std::string path;
};

// Bytes in memory, sent as a file part named "file".
class http_multipart_form_field_binary : public http_multipart_form_field_base
{
public:
    http_multipart_form_field_binary() = default;
    http_multipart_form_field_binary(std::string name_, std::vector<unsigned char> data_)
        : http_multipart_form_field_base(std::move(name_)), data(std::move(data_))
    {
    }
    bool add_to(curl_mime* form) const override;

    std::vector<unsigned char> data;
};

} // namespace core2

// Every transfer returns 0 when it succeeded (a 2xx answer received whole); otherwise the
// HTTP status of an answer that refused or redirected the request (300 or more), or -1 when
// no usable answer came (connection refused, time-out, TLS refused, a transfer that broke
// off, a reply over its size cap, aborted because the request queue stops, no transfer
// handle).
class http_client
{
public:
    // The most a reply held in memory may hold: the largest JSON-RPC answer (the mood map
    // reply runs to tens of megabytes) with room to spare.
    static constexpr std::uint64_t max_reply_bytes = 64ull << 20;
    // The most a download to a file may hold by default (pictures).
    static constexpr std::uint64_t max_download_bytes = 32ull << 20;
    // What download() gives when the file, not the transfer, failed.
    static constexpr int download_file_failed = -3;

    // Initialises libcurl and creates the cookie file. The program uses instance().
    http_client();
    // Removes the cookie file and releases libcurl.
    ~http_client();

    http_client(const http_client&) = delete;
    http_client& operator=(const http_client&) = delete;

    static http_client& instance();

    // A POST without credentials.
    int post(const std::string& url, const std::string& content_type, const std::string& body,
             std::string& reply);
    // A POST; with a non-empty user, with HTTP basic authentication. The time-out grows
    // with the body: 20 s plus 32 ms per byte.
    int post_with_auth(const std::string& url, const std::string& content_type, const std::string& user,
                       const std::string& password, const std::string& body, std::string& reply);
    // A GET that follows redirects (to http or https from http, to https only from https)
    // and keeps cookies.
    int get(const std::string& url, std::vector<unsigned char>& bytes);
    // A GET like get() whose reply is written to the file `path` as it arrives. The file is
    // replaced only by a whole reply: over `max_bytes` or on any error the partial file is
    // removed and what `path` held stays. download_file_failed when the file could not be
    // created, written or stored.
    int download(const std::string& url, const std::string& path,
                 std::uint64_t max_bytes = max_download_bytes);
    // A multipart POST of the fields in order; a field that cannot be attached (a missing
    // file, a link) fails the request before anything is sent. Redirects keep the POST and,
    // from https, are followed to https only. Takes ownership of the field objects: they
    // are deleted and the vector emptied before it returns, whatever the outcome. The reply
    // is appended to; callers pass an empty string.
    int post_multipart(const std::string& url, std::vector<core2::http_multipart_form_field_base*>& fields,
                       std::string& reply);

    std::string escape(const std::string& text);
    std::string unescape(const std::string& text);

    // Trust these certificate authorities (a PEM file) in place of the system's; tests
    // use it with a test authority. An empty path restores the system's.
    void set_ca_file(const std::string& path);

    const std::string user_agent;
    // Empty when no private folder could be made; transfers then keep no cookies.
    const std::string cookie_file;

private:
    std::string ca_file() const;
    // Options every transfer to `url` shares: protocols, TLS verification, signals,
    // certificates. Redirects, where a transfer follows them, lead to http or https from a
    // plain http address and to https only from any other.
    void set_common_options(CURL* handle, const std::string& url) const;
    void set_reply_target(CURL* handle, curl_write_callback write, void* target, std::uint64_t cap) const;
    int get_into(const std::string& url, curl_write_callback write, void* target, std::uint64_t cap);
    int post_form(CURL* handle, curl_mime* form, const std::string& url, std::string& reply);

    mutable std::mutex ca_mutex_;
    std::string ca_file_;
};
