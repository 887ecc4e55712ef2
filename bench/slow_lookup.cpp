// Preloaded into the program by the start-up benchmark: every host name lookup (numeric
// addresses and "localhost" aside) takes 3 s and fails, as on a machine without a network
// whose resolver waits for an answer that never comes.
#include <dlfcn.h>
#include <netdb.h>

#include <cctype>
#include <cstring>
#include <unistd.h>

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result)
{
    using lookup_function = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    static const auto system_lookup = reinterpret_cast<lookup_function>(dlsym(RTLD_NEXT, "getaddrinfo"));
    if (node == nullptr || std::isdigit(static_cast<unsigned char>(node[0])) || std::strcmp(node, "localhost") == 0)
        return system_lookup(node, service, hints, result);
    sleep(3);
    return EAI_AGAIN;
}
