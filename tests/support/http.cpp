#include "support/http.h"

#include <curl/curl.h>

namespace zelvora::test {

namespace {
size_t collect(char *data, size_t size, size_t n, void *out) {
    static_cast<std::string *>(out)->append(data, size * n);
    return size * n;
}
} // namespace

HttpResult https_post(const std::string &url, const std::string &body,
                      const std::map<std::string, std::string> &headers, const std::string &ca_file,
                      long timeout_s) {
    HttpResult result;
    CURL *curl = curl_easy_init();
    curl_slist *list = nullptr;
    for (const auto &[k, v] : headers)
        list = curl_slist_append(list, (k + ": " + v).c_str());
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout_s);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    result.curl_code = curl_easy_perform(curl);
    result.curl_error = error;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return result;
}

} // namespace zelvora::test
