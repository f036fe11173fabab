// The mailbox: functions from other threads run on its own thread, each thread's in order, and
// those still waiting when it goes are dropped.

#include "core/mailbox.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using zelvora::Mailbox;

TEST(Mailbox, RunsEachThreadsFunctionsInOrderOnItsOwnThread) {
    Mailbox box;
    std::vector<int> seen[2];
    bool elsewhere = false;
    {
        std::jthread a([&] {
            for (int i = 0; i < 200; ++i)
                box.post([&, i] {
                    elsewhere |= QThread::currentThread() != box.thread();
                    seen[0].push_back(i);
                });
        });
        std::jthread b([&] {
            for (int i = 0; i < 200; ++i)
                box.post([&, i] { seen[1].push_back(i); });
        });
    }
    // Posted from the mailbox's own thread too: it still waits for the event loop.
    bool ran_at_once = true;
    box.post([&] { ran_at_once = false; });
    EXPECT_TRUE(ran_at_once);
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran_at_once);
    EXPECT_FALSE(elsewhere);
    for (const auto &s : seen) {
        ASSERT_EQ(s.size(), 200u);
        for (int i = 0; i < 200; ++i)
            EXPECT_EQ(s[i], i);
    }
}

TEST(Mailbox, WhatWaitsWhenItGoesIsDropped) {
    auto count = std::make_shared<int>(0);
    {
        Mailbox box;
        box.post([count] { ++*count; });
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(*count, 0);
    EXPECT_EQ(count.use_count(), 1); // the waiting function and its captures are gone too
}
