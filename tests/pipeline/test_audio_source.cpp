// The audio source on a live headless microphone: what each close() promises when the stop
// press and the flush close it at once.

#include "pipeline/audio_source.h"
#include "support/live_microphone.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace zelvora;
using namespace zelvora::test;
using namespace std::chrono_literals;

// The stop press and the flush both close the source. The one that comes second must not
// return while the first is still handing on the last samples: the flush would then ask for
// the last result before the tail had gone out. Here the microphone's third block is slow to
// hand on; one thread closes while it is, then another; the second close returns only after
// that block is out, and nothing comes later.
TEST(AudioSource, EveryCloseReturnsOnlyWhenTheLastBlockIsOut) {
    LiveMicrophone mic;
    std::atomic<int> blocks{0};
    std::atomic<bool> in_slow_block{false}, slow_block_out{false}, closed{false};
    std::atomic<bool> after_close{false};
    AudioSource source(QStringLiteral("microphone"), std::nullopt,
                       [&](QByteArray) {
                           if (closed)
                               after_close = true;
                           if (++blocks == 3) {
                               in_slow_block = true;
                               std::this_thread::sleep_for(400ms);
                               slow_block_out = true;
                           }
                       },
                       {});
    ASSERT_EQ(source.open(), QString());
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!in_slow_block && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(in_slow_block) << "the microphone delivered " << blocks << " blocks";

    std::thread first([&] { source.close(); });
    std::this_thread::sleep_for(50ms); // the first close is now waiting for the slow block
    source.close();
    EXPECT_TRUE(slow_block_out) << "the second close returned before the last block was out";
    closed = true;
    first.join();
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(after_close) << "a block came after close() returned";
}
