#pragma once
// What of the model's context a new prompt can keep. The context holds the last prompt and its
// answer; the next prompt starts the same way (system prompt, background, the conversation so
// far) and is read only from where it differs. When the conversation slides (its oldest turn
// left out to fit), the turns after it are the same tokens one turn earlier: they are moved
// down in the context (their positions shifted) instead of read again.

#include <cstddef>
#include <cstdint>
#include <span>

namespace zelvora::server {

struct CacheReuse {
    std::size_t prefix = 0; // the context's first tokens, kept where they are
    // Then a later run of the context, moved down to follow the prefix: `moved` tokens from
    // position `moved_from` (0 tokens: none).
    std::size_t moved_from = 0, moved = 0;
    std::size_t kept() const { return prefix + moved; }
};

// The plan for reading `wanted` into a context that holds `cached`. At least the last wanted
// token is always read again (its logits start the answer). A run is moved only when it is at
// least `least_run` tokens long: a short one costs its shift and saves little.
CacheReuse plan_reuse(std::span<const std::int32_t> cached, std::span<const std::int32_t> wanted,
                      std::size_t least_run = 32);

} // namespace zelvora::server
