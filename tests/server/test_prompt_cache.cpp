// What a new prompt keeps of the context: its common start, and a later run moved down.

#include "engines/prompt_cache.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

using namespace zelvora::server;

namespace {

// Starts a thousand apart and lengths of at most 50 keep the runs below free of shared ids, so two
// contexts agree only where a test puts the same run in both.
std::vector<std::int32_t> run(std::int32_t from, std::int32_t n) {
    std::vector<std::int32_t> v(static_cast<std::size_t>(n));
    std::iota(v.begin(), v.end(), from);
    return v;
}

std::vector<std::int32_t> operator+(std::vector<std::int32_t> a,
                                    const std::vector<std::int32_t> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

TEST(PromptCache, APromptKeepsItsCommonStartAndALaterRunMovedDown) {
    const auto system = run(1000, 50), turn1 = run(2000, 40), turn2 = run(3000, 40),
               turn3 = run(4000, 40), question = run(5000, 10), other = run(6000, 10),
               answer = run(7000, 30);
    const struct {
        const char *what;
        std::vector<std::int32_t> cached, wanted;
        // Where the turns slid out, prefix is the 50 tokens of system; turn2 begins at 50 + 40 =
        // 90 in the cached context, and turn2 with turn3 makes 80 tokens to move. The question
        // isn't counted, because the new prompt ends with other. The same prompt again gives 59 of
        // its 60 tokens. Where nothing is worth moving, moved_from is 0 along with moved.
        CacheReuse plan;
    } cases[] = {
        {"an empty context", {}, system + question, {0, 0, 0}},
        {"another question under the same prompt",
         system + question + answer,
         system + other,
         {50, 0, 0}},
        {"the same prompt again: its last token is read again",
         system + question,
         system + question,
         {59, 0, 0}},
        {"the oldest turn slid out: the rest moved down",
         system + turn1 + turn2 + turn3 + question,
         system + turn2 + turn3 + other,
         {50, 90, 80}},
        {"two turns slid out",
         system + turn1 + turn2 + turn3 + question,
         system + turn3 + other,
         {50, 130, 40}},
        {"a run shorter than the least worth moving",
         system + turn1 + run(8000, 10) + question,
         system + run(8000, 10) + other,
         {50, 0, 0}},
        {"another system prompt: nothing kept", system + turn1, run(9000, 50) + turn1, {0, 0, 0}},
    };
    for (const auto &c : cases) {
        const CacheReuse p = plan_reuse(c.cached, c.wanted);
        // The three fields are compared one by one, so a failure names the field as well as the
        // case.
        EXPECT_EQ(p.prefix, c.plan.prefix) << c.what;
        EXPECT_EQ(p.moved_from, c.plan.moved_from) << c.what;
        EXPECT_EQ(p.moved, c.plan.moved) << c.what;
    }
}
