/*
 * Works on token values alone and changes no context: it measures the shared start first, then
 * searches the rest of the cache for the longest run that continues the prompt.
 */
#include "engines/prompt_cache.h"

#include <algorithm>

namespace zelvora::server {

namespace {

std::size_t common_run(std::span<const std::int32_t> a, std::span<const std::int32_t> b) {
    const std::size_t n = std::min(a.size(), b.size());
    std::size_t i = 0;
    while (i < n && a[i] == b[i])
        ++i;
    return i;
}

} // namespace

CacheReuse plan_reuse(std::span<const std::int32_t> cached, std::span<const std::int32_t> wanted,
                      std::size_t least_run) {
    CacheReuse plan;
    if (wanted.empty())
        return plan;
    const std::size_t readable = wanted.size() - 1; // the last token is read again
    // Identical sequences of 10 tokens give a prefix of 9, not 10.
    plan.prefix = std::min(common_run(cached, wanted), readable);
    if (plan.prefix >= readable || plan.prefix >= cached.size())
        return plan;
    // Where the rest of the prompt goes on further on in the context: the longest run.
    const std::span<const std::int32_t> rest = wanted.subspan(plan.prefix, readable - plan.prefix);
    // The tokens at `prefix` are known to differ here, so the search starts one later; `rest` is
    // never empty.
    for (std::size_t from = plan.prefix + 1; from < cached.size(); ++from) {
        if (cached[from] != rest.front())
            continue;
        const std::size_t run = common_run(cached.subspan(from), rest);
        // On equal lengths the earliest run stays.
        if (run > plan.moved) {
            plan.moved = run;
            plan.moved_from = from;
        }
    }
    if (plan.moved < least_run)
        plan.moved = plan.moved_from = 0;
    return plan;
}

} // namespace zelvora::server
