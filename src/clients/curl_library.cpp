// libcurl is loaded at the first request, not with the program: with its TLS, Kerberos, LDAP
// and SSH libraries it costs about as much start-up time as the rest of the window's
// libraries together, and a good part of its memory, for nothing until the first press. The
// program calls libcurl's functions as usual; these definitions load the library once and
// pass each call on. A library that can't be loaded makes every call fail the way libcurl
// reports a failed set-up, and `curl_load_error` says why.

#ifdef ZELVORA_LOAD_CURL

#define CURL_DISABLE_TYPECHECK // the type-checking macros would rename the definitions below
#include <curl/curl.h>

#include "clients/http_transfer.h"
#include "core/shared_library.h"

#include <cstdarg>
#include <mutex>
#include <string>

namespace {

// X(return type, name, parameters, arguments, result when not loaded)
#define ZELVORA_CURL_FUNCTIONS(X)                                                                  \
    X(CURLcode, curl_global_init, (long flags), (flags), CURLE_FAILED_INIT)                        \
    X(CURL *, curl_easy_init, (void), (), nullptr)                                                 \
    X(void, curl_easy_cleanup, (CURL * c), (c), void())                                            \
    X(void, curl_easy_reset, (CURL * c), (c), void())                                              \
    X(CURLcode, curl_easy_perform, (CURL * c), (c), CURLE_FAILED_INIT)                             \
    X(const char *, curl_easy_strerror, (CURLcode code), (code), "libcurl could not be loaded")    \
    X(curl_slist *, curl_slist_append, (curl_slist * list, const char *s), (list, s), nullptr)     \
    X(void, curl_slist_free_all, (curl_slist * list), (list), void())                              \
    X(CURLSH *, curl_share_init, (void), (), nullptr)                                              \
    X(CURLSHcode, curl_share_cleanup, (CURLSH * s), (s), CURLSHE_NOT_BUILT_IN)                     \
    X(CURLM *, curl_multi_init, (void), (), nullptr)                                               \
    X(CURLMcode, curl_multi_cleanup, (CURLM * m), (m), CURLM_BAD_HANDLE)                           \
    X(CURLMcode, curl_multi_add_handle, (CURLM * m, CURL * c), (m, c), CURLM_BAD_HANDLE)           \
    X(CURLMcode, curl_multi_remove_handle, (CURLM * m, CURL * c), (m, c), CURLM_BAD_HANDLE)        \
    X(CURLMcode, curl_multi_perform, (CURLM * m, int *running), (m, running), CURLM_BAD_HANDLE)    \
    X(CURLMcode, curl_multi_poll,                                                                  \
      (CURLM * m, struct curl_waitfd * fds, unsigned n, int ms, int *ready),                       \
      (m, fds, n, ms, ready), CURLM_BAD_HANDLE)                                                    \
    X(CURLMsg *, curl_multi_info_read, (CURLM * m, int *left), (m, left), nullptr)

struct CurlApi {
    // NOLINTBEGIN(bugprone-macro-parentheses): the table's macro pastes a return type and a
    // parameter list into a declaration, where parentheses can't go.
#define ZELVORA_CURL_POINTER(ret, name, params, args, fallback) ret(*name) params = nullptr;
    ZELVORA_CURL_FUNCTIONS(ZELVORA_CURL_POINTER)
#undef ZELVORA_CURL_POINTER
    // NOLINTEND(bugprone-macro-parentheses)
    // The three variadic functions, called with the one argument their option takes.
    CURLcode (*curl_easy_setopt)(CURL *, CURLoption, ...) = nullptr;
    CURLcode (*curl_easy_getinfo)(CURL *, CURLINFO, ...) = nullptr;
    CURLSHcode (*curl_share_setopt)(CURLSH *, CURLSHoption, ...) = nullptr;
    bool loaded = false;
    std::string error;
};

// Loaded once and kept: libcurl (with OpenSSL) can't be unloaded safely.
const CurlApi &api() {
    static const CurlApi loaded = [] {
        CurlApi result;
        zelvora::SharedLibrary library(ZELVORA_LOAD_CURL);
#define ZELVORA_CURL_RESOLVE(ret, name, params, args, fallback) library.resolve(result.name, #name);
        ZELVORA_CURL_FUNCTIONS(ZELVORA_CURL_RESOLVE)
#undef ZELVORA_CURL_RESOLVE
        library.resolve(result.curl_easy_setopt, "curl_easy_setopt");
        library.resolve(result.curl_easy_getinfo, "curl_easy_getinfo");
        library.resolve(result.curl_share_setopt, "curl_share_setopt");
        result.loaded = library.loaded();
        result.error = library.error();
        return result;
    }();
    return loaded;
}

} // namespace

namespace zelvora {

std::string curl_load_error() {
    return api().loaded ? std::string() : "libcurl could not be loaded: " + api().error;
}

} // namespace zelvora

extern "C" {
#define ZELVORA_CURL_FORWARD(ret, name, params, args, fallback)                                    \
    ret name params {                                                                              \
        const CurlApi &curl = api();                                                               \
        return curl.loaded ? curl.name args : static_cast<ret>(fallback);                          \
    }
ZELVORA_CURL_FUNCTIONS(ZELVORA_CURL_FORWARD)
#undef ZELVORA_CURL_FORWARD

// An option's number tells the type of its argument, as libcurl itself reads it.
CURLcode curl_easy_setopt(CURL *handle, CURLoption option, ...) {
    const CurlApi &curl = api();
    if (!curl.loaded)
        return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, option);
    CURLcode code;
    // NOLINTBEGIN(bugprone-branch-clone): each branch reads another type from the arguments
    if (option < CURLOPTTYPE_OBJECTPOINT)
        code = curl.curl_easy_setopt(handle, option, va_arg(args, long));
    else if (option < CURLOPTTYPE_FUNCTIONPOINT)
        code = curl.curl_easy_setopt(handle, option, va_arg(args, void *));
    else if (option < CURLOPTTYPE_OFF_T)
        code = curl.curl_easy_setopt(handle, option, va_arg(args, void (*)()));
    else if (option < CURLOPTTYPE_BLOB)
        code = curl.curl_easy_setopt(handle, option, va_arg(args, curl_off_t));
    else
        code = curl.curl_easy_setopt(handle, option, va_arg(args, void *));
    // NOLINTEND(bugprone-branch-clone)
    va_end(args);
    return code;
}

// Every piece of information is written through a pointer.
CURLcode curl_easy_getinfo(CURL *handle, CURLINFO info, ...) {
    const CurlApi &curl = api();
    if (!curl.loaded)
        return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, info);
    void *where = va_arg(args, void *);
    va_end(args);
    return curl.curl_easy_getinfo(handle, info, where);
}

CURLSHcode curl_share_setopt(CURLSH *share, CURLSHoption option, ...) {
    const CurlApi &curl = api();
    if (!curl.loaded)
        return CURLSHE_NOT_BUILT_IN;
    va_list args;
    va_start(args, option);
    CURLSHcode code;
    // NOLINTBEGIN(bugprone-branch-clone): each branch reads another type from the arguments
    if (option == CURLSHOPT_SHARE || option == CURLSHOPT_UNSHARE)
        code = curl.curl_share_setopt(share, option, va_arg(args, int)); // a curl_lock_data
    else if (option == CURLSHOPT_LOCKFUNC || option == CURLSHOPT_UNLOCKFUNC)
        code = curl.curl_share_setopt(share, option, va_arg(args, void (*)()));
    else
        code = curl.curl_share_setopt(share, option, va_arg(args, void *));
    // NOLINTEND(bugprone-branch-clone)
    va_end(args);
    return code;
}
}

#endif // ZELVORA_LOAD_CURL
