#include "core/net/http_client.h"

#include "core/net/transfer_abort.h"
#include "platform/owned_temp_files.h"
#include "platform/private_folder.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr long error_buffer_size = CURL_ERROR_SIZE > 512 ? CURL_ERROR_SIZE : 512;
// How often a waiting transfer looks at the request queue's stop flag.
constexpr int abort_poll_ms = 50;

// Where a reply held in memory goes, and how much of it may come.
template <class Buffer> struct capped_target
{
    Buffer* out;
    std::size_t cap;
};

template <class Buffer> size_t append_capped(char* data, size_t size, size_t count, void* target)
{
    auto* t = static_cast<capped_target<Buffer>*>(target);
    const size_t n = size * count;
    // A short count makes libcurl end the transfer with a write error.
    if (n > t->cap - std::min(t->cap, t->out->size()))
        return 0;
    t->out->insert(t->out->end(), data, data + n);
    return n;
}

// A download written to a descriptor as it arrives.
struct file_target
{
    int fd;
    std::uint64_t written;
    std::uint64_t cap;
    bool write_failed = false;
};

size_t write_to_file(char* data, size_t size, size_t count, void* target)
{
    auto* t = static_cast<file_target*>(target);
    const size_t n = size * count;
    if (n > t->cap - std::min(t->cap, t->written))
        return 0;
    for (size_t done = 0; done < n;) {
        ssize_t w = write(t->fd, data + done, n - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            t->write_failed = true;
            return 0;
        }
        done += static_cast<size_t>(w);
    }
    t->written += n;
    return n;
}

// A fresh cookie file (0600) in the private folder $XDG_CACHE_HOME/Tavrolinde (0700). The
// cookie files left there by processes that crashed or were killed are removed first: they
// hold the service's session cookies.
std::string create_cookie_file()
{
    const std::string folder = private_cache_folder();
    if (folder.empty()) {
        std::printf("http client: no private folder; cookies are not kept\n");
        return std::string();
    }
    remove_leftovers(folder, "cookies-", false);
    std::string pattern = folder + "/" + owned_pattern("cookies-");
    int fd = mkstemp(pattern.data());
    if (fd < 0) {
        std::printf("http client: cannot create a cookie file in %s; cookies are not kept\n", folder.c_str());
        return std::string();
    }
    fchmod(fd, 0600);
    close(fd);
    return pattern;
}

// Runs the transfer through a multi handle, so that it can give up promptly when the
// request queue stops. The result convention of the client.
int perform(CURL* handle, const std::string& url, char* error_buffer)
{
    const std::atomic<bool>* abort = core2::transfer_abort_flag();
    CURLcode result = CURLE_OK;
    CURLM* multi = curl_multi_init();
    if (!multi) {
        result = CURLE_OUT_OF_MEMORY;
        std::snprintf(error_buffer, error_buffer_size, "cannot create a transfer");
    } else {
        curl_multi_add_handle(multi, handle);
        for (;;) {
            if (abort && abort->load()) {
                result = CURLE_ABORTED_BY_CALLBACK;
                std::snprintf(error_buffer, error_buffer_size, "transfer aborted: the request queue stops");
#if LIBCURL_VERSION_NUM >= 0x075700
                // A host name lookup cannot be cut short: without this, removing the handle
                // waits for the resolver thread, as long as the system's resolver takes (seconds
                // without a network). Left to end alone, the lookup no longer holds up the stop.
                curl_easy_setopt(handle, CURLOPT_QUICK_EXIT, 1L);
#endif
                break;
            }
            int running = 0;
            CURLMcode status = curl_multi_perform(multi, &running);
            if (status != CURLM_OK) {
                result = CURLE_FAILED_INIT;
                std::snprintf(error_buffer, error_buffer_size, "%s", curl_multi_strerror(status));
                break;
            }
            if (running == 0) {
                int left = 0;
                while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
                    if (message->msg == CURLMSG_DONE && message->easy_handle == handle)
                        result = message->data.result;
                }
                break;
            }
            curl_multi_poll(multi, nullptr, 0, abort ? abort_poll_ms : 1000, nullptr);
        }
        curl_multi_remove_handle(multi, handle);
        curl_multi_cleanup(multi);
    }
    long code = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
    if (result == CURLE_OK) {
        // Only a 2xx answer is a success: a redirect that was not followed is not one.
        if (code >= 200 && code < 300)
            return 0;
        std::snprintf(error_buffer, error_buffer_size, "the answer has the status %ld", code);
    } else if (error_buffer[0] == '\0') {
        std::snprintf(error_buffer, error_buffer_size, "%s", curl_easy_strerror(result));
    }
    std::printf("cURL error: %s on host: %s\n", error_buffer, url.c_str());
    // A status counts only where the server refused the request; a transfer that broke off,
    // was aborted or went over its size cap got no usable answer, whatever its status line.
    if ((result == CURLE_OK || result == CURLE_HTTP_RETURNED_ERROR) && code >= 300)
        return static_cast<int>(code);
    return -1;
}

// The scheme libcurl reads in the address is plain http (also where the address names
// none and libcurl takes http for it). Anything else, or an address it cannot read, is not.
bool begins_in_plain_http(const std::string& url)
{
    CURLU* parsed = curl_url();
    if (!parsed)
        return false;
    bool plain = false;
    char* scheme = nullptr;
    if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) ==
            CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) {
        plain = std::strcmp(scheme, "http") == 0;
        curl_free(scheme);
    }
    curl_url_cleanup(parsed);
    return plain;
}

} // namespace

// ---------------------------------------------------------------------------------------
// Form fields

namespace core2 {

bool http_multipart_form_field_string::add_to(curl_mime* form) const
{
    curl_mimepart* part = curl_mime_addpart(form);
    return part && curl_mime_name(part, name.c_str()) == CURLE_OK &&
           curl_mime_data(part, value.data(), value.size()) == CURLE_OK;
}

namespace {

size_t read_fd(char* buffer, size_t size, size_t count, void* arg)
{
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    ssize_t n;
    do {
        n = read(fd, buffer, size * count);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? CURL_READFUNC_ABORT : static_cast<size_t>(n);
}

int seek_fd(void* arg, curl_off_t offset, int origin)
{
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    return lseek(fd, offset, origin) < 0 ? CURL_SEEKFUNC_FAIL : CURL_SEEKFUNC_OK;
}

void close_fd(void* arg)
{
    close(static_cast<int>(reinterpret_cast<intptr_t>(arg)));
}

} // namespace

bool http_multipart_form_field_file::add_to(curl_mime* form) const
{
    // Opened now, without following links, and read from this descriptor.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    curl_mimepart* part = curl_mime_addpart(form);
    if (!part) {
        close(fd);
        return false;
    }
    void* arg = reinterpret_cast<void*>(static_cast<intptr_t>(fd));
    if (curl_mime_data_cb(part, st.st_size, read_fd, seek_fd, close_fd, arg) != CURLE_OK) {
        close(fd);
        return false;
    }
    return curl_mime_name(part, name.c_str()) == CURLE_OK && curl_mime_filename(part, "file") == CURLE_OK;
}

bool http_multipart_form_field_binary::add_to(curl_mime* form) const
{
    curl_mimepart* part = curl_mime_addpart(form);
    return part && curl_mime_name(part, name.c_str()) == CURLE_OK &&
           curl_mime_data(part, reinterpret_cast<const char*>(data.data()), data.size()) == CURLE_OK &&
           curl_mime_filename(part, "file") == CURLE_OK;
}

} // namespace core2

// ---------------------------------------------------------------------------------------
// The client

http_client::http_client()
    : user_agent("tavrolinde"), cookie_file((curl_global_init(CURL_GLOBAL_ALL), create_cookie_file()))
{
}

http_client::~http_client()
{
    if (!cookie_file.empty())
        unlink(cookie_file.c_str());
    curl_global_cleanup();
}

http_client& http_client::instance()
{
    static http_client client;
    return client;
}

void http_client::set_ca_file(const std::string& path)
{
    std::lock_guard<std::mutex> lock(ca_mutex_);
    ca_file_ = path;
}

std::string http_client::ca_file() const
{
    std::lock_guard<std::mutex> lock(ca_mutex_);
    return ca_file_;
}

void http_client::set_common_options(CURL* handle, const std::string& url) const
{
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // A transfer that began encrypted stays encrypted: a redirect to plain http would send
    // the form, the user's id and the session cookie again in the clear.
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, begins_in_plain_http(url) ? "http,https" : "https");
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    std::string ca = ca_file();
    if (!ca.empty())
        curl_easy_setopt(handle, CURLOPT_CAINFO, ca.c_str());
}

int http_client::post(const std::string& url, const std::string& content_type, const std::string& body,
                      std::string& reply)
{
    return post_with_auth(url, content_type, std::string(), std::string(), body, reply);
}

int http_client::post_with_auth(const std::string& url, const std::string& content_type,
                                const std::string& user, const std::string& password, const std::string& body,
                                std::string& reply)
{
    reply.clear();
    long timeout = static_cast<long>(static_cast<double>(body.size()) * 0.032) + 20;
    CURL* handle = curl_easy_init();
    if (!handle) {
        std::printf("cURL is not initialized\n");
        return -1;
    }
    char error_buffer[error_buffer_size] = {};
    curl_slist* headers = nullptr;
    if (!content_type.empty())
        headers = curl_slist_append(headers, ("Content-Type: " + content_type).c_str());

    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    if (!user.empty()) {
        curl_easy_setopt(handle, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(handle, CURLOPT_USERNAME, user.c_str());
        curl_easy_setopt(handle, CURLOPT_PASSWORD, password.c_str());
    }
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    capped_target<std::string> target{&reply, max_reply_bytes};
    set_reply_target(handle, append_capped<std::string>, &target, max_reply_bytes);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, user_agent.c_str());
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, timeout);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, 60L);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(handle, CURLOPT_FAILONERROR, 1L);
    set_common_options(handle, url);

    int result = perform(handle, url, error_buffer);
    curl_slist_free_all(headers);
    curl_easy_cleanup(handle);
    return result;
}

void http_client::set_reply_target(CURL* handle, curl_write_callback write, void* target,
                                   std::uint64_t cap) const
{
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, write);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, target);
    // Refuses at once a reply that announces more than the cap.
    curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(cap));
}

int http_client::get_into(const std::string& url, curl_write_callback write, void* target, std::uint64_t cap)
{
    CURL* handle = curl_easy_init();
    if (!handle) {
        std::printf("cURL is not initialized\n");
        return -1;
    }
    char error_buffer[error_buffer_size] = {};
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    set_reply_target(handle, write, target, cap);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, user_agent.c_str());
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(handle, CURLOPT_FAILONERROR, 1L);
    if (!cookie_file.empty()) {
        curl_easy_setopt(handle, CURLOPT_COOKIEJAR, cookie_file.c_str());
        curl_easy_setopt(handle, CURLOPT_COOKIEFILE, cookie_file.c_str());
    }
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    set_common_options(handle, url);

    int result = perform(handle, url, error_buffer);
    curl_easy_cleanup(handle);
    return result;
}

int http_client::get(const std::string& url, std::vector<unsigned char>& bytes)
{
    bytes.clear();
    capped_target<std::vector<unsigned char>> target{&bytes, max_reply_bytes};
    int result = get_into(url, append_capped<std::vector<unsigned char>>, &target, max_reply_bytes);
    if (result != 0)
        bytes.clear();
    return result;
}

int http_client::download(const std::string& url, const std::string& path, std::uint64_t max_bytes)
{
    // Written beside the target under a name of its own and renamed over it once whole, so
    // that a failed download leaves neither a partial file nor a lost older copy.
    // The partial files a crashed or killed process left in this folder go first, once
    // per folder and run.
    std::string partial;
    int fd = create_owned_beside(path, ".part-", partial);
    if (fd < 0) {
        std::printf("http client: cannot create a file beside %s: %s\n", path.c_str(), std::strerror(errno));
        return download_file_failed;
    }
    file_target target{fd, 0, max_bytes};
    int result = get_into(url, write_to_file, &target, max_bytes);
    if (target.write_failed)
        result = download_file_failed;
    if (close(fd) != 0 && result == 0)
        result = download_file_failed;
    if (result == 0 && rename(partial.c_str(), path.c_str()) != 0) {
        std::printf("http client: cannot store %s: %s\n", path.c_str(), std::strerror(errno));
        result = download_file_failed;
    }
    if (result != 0)
        unlink(partial.c_str());
    return result;
}

int http_client::post_multipart(const std::string& url,
                                std::vector<core2::http_multipart_form_field_base*>& fields,
                                std::string& reply)
{
    int result = -1;
    CURL* handle = curl_easy_init();
    curl_mime* form = handle ? curl_mime_init(handle) : nullptr;
    if (!form) {
        std::printf("cURL is not initialized\n");
    } else {
        bool complete = true;
        for (const core2::http_multipart_form_field_base* field : fields) {
            if (field && !field->add_to(form)) {
                std::printf("ERROR: curl_formadd failed!!!\n");
                complete = false;
            }
        }
        // A form that lacks one of its parts is not sent.
        if (complete)
            result = post_form(handle, form, url, reply);
    }
    for (core2::http_multipart_form_field_base* field : fields)
        delete field;
    fields.clear();
    curl_mime_free(form);
    if (handle)
        curl_easy_cleanup(handle);
    return result;
}

int http_client::post_form(CURL* handle, curl_mime* form, const std::string& url, std::string& reply)
{
    // An empty Expect header keeps libcurl from sending one.
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    char error_buffer[error_buffer_size] = {};
    curl_easy_setopt(handle, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    // A redirected upload stays a POST with its whole form.
    curl_easy_setopt(handle, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
    if (!cookie_file.empty()) {
        curl_easy_setopt(handle, CURLOPT_COOKIEJAR, cookie_file.c_str());
        curl_easy_setopt(handle, CURLOPT_COOKIEFILE, cookie_file.c_str());
    }
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(handle, CURLOPT_MIMEPOST, form);
    capped_target<std::string> target{&reply, max_reply_bytes};
    set_reply_target(handle, append_capped<std::string>, &target, max_reply_bytes);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
    set_common_options(handle, url);

    int result = perform(handle, url, error_buffer);
    curl_slist_free_all(headers);
    return result;
}

std::string http_client::escape(const std::string& text)
{
    CURL* handle = curl_easy_init();
    if (!handle)
        return std::string();
    std::string out;
    if (char* escaped = curl_easy_escape(handle, text.data(), static_cast<int>(text.size()))) {
        out = escaped;
        curl_free(escaped);
    }
    curl_easy_cleanup(handle);
    return out;
}

std::string http_client::unescape(const std::string& text)
{
    CURL* handle = curl_easy_init();
    if (!handle)
        return std::string();
    std::string out;
    int length = 0;
    if (char* plain = curl_easy_unescape(handle, text.data(), static_cast<int>(text.size()), &length)) {
        out.assign(plain, static_cast<size_t>(length));
        curl_free(plain);
    }
    curl_easy_cleanup(handle);
    return out;
}
