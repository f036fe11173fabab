// A library opened at its first use: what it lacks makes it count as missing, with a reason
// that names the library or the function.

#include "core/shared_library.h"

#include <gtest/gtest.h>

using zelvora::SharedLibrary;

TEST(SharedLibrary, OpensResolvesAndSaysWhatIsMissing) {
    SharedLibrary absent("libzelvora-no-such-library.so.9");
    double (*cosine)(double) = nullptr;
    absent.resolve(cosine, "cos");
    EXPECT_FALSE(absent.loaded());
    EXPECT_EQ(cosine, nullptr);
    EXPECT_NE(absent.error().find("libzelvora-no-such-library.so.9"), std::string::npos)
        << absent.error();

    SharedLibrary maths("libm.so.6");
    maths.resolve(cosine, "cos");
    ASSERT_TRUE(maths.loaded()) << maths.error();
    EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
    // A function of another version: the library is not half used.
    void (*newer)() = nullptr;
    maths.resolve(newer, "zelvora_not_in_libm");
    double (*sine)(double) = nullptr;
    maths.resolve(sine, "sin");
    EXPECT_FALSE(maths.loaded());
    EXPECT_EQ(maths.error(), "zelvora_not_in_libm is missing from libm.so.6");
    EXPECT_NE(maths.symbol("sin"), nullptr); // a lookup by itself never counts as missing
}
