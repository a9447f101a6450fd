#include "Platform/SpeechEngine.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tests/support/TestSupport.h"

namespace burlix::SpeechEngineTests_tests {

TEST(SpeechEngine, WithoutAModelThereIsNoEngine) {
    test::TempDir folder("nomodel");
    EXPECT_EQ(SpeechEngine::pocketsphinx(folder.path()), nullptr);
    PocketsphinxEngine engine(folder.path(), Clock::system(), false);
    const auto decoded = engine.analyse(std::vector<float>(1600, 0.0f), SpeechEngine::Preset::transcription,
                                        [](const SpeechEngine::Result&) { FAIL(); });
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), SpeechEngine::Error::noModel);
    EXPECT_EQ(engine.decoderCount(), 0u);
}

// The real decoders: slow, each loads the model.
TEST(SpeechEngineReal, KeepsAtMostTwoDecodersAndFreesIdleOnes) {
    if (!PocketsphinxEngine::hasModel(SpeechEngine::defaultModelFolder())) {
        GTEST_SKIP() << "pocketsphinx-en-us is not installed (scripts/deps installs it)";
    }
    FakeClock clock;
    PocketsphinxEngine engine(SpeechEngine::defaultModelFolder(), clock, false);
    const std::vector<float> silence(SpeechEngine::sampleRate, 0.0f);
    std::vector<std::thread> callers;
    for (int caller = 0; caller < 3; ++caller) {
        callers.emplace_back([&] {
            EXPECT_TRUE(engine.analyse(silence, SpeechEngine::Preset::progressiveShortDictation,
                                       [](const SpeechEngine::Result& result) { EXPECT_EQ(result.text, ""); }));
        });
    }
    for (auto& caller : callers) caller.join();
    const std::size_t made = engine.decoderCount();
    EXPECT_GE(made, 1u);
    EXPECT_LE(made, SpeechEngine::maximumDecoders);

    clock.advance(SpeechEngine::idleSeconds - 1);
    engine.freeIdleDecoders();
    EXPECT_EQ(engine.decoderCount(), made);
    clock.advance(1);
    engine.freeIdleDecoders();
    EXPECT_EQ(engine.decoderCount(), 0u);
    EXPECT_TRUE(engine.analyse(silence, SpeechEngine::Preset::transcription, [](const SpeechEngine::Result&) {}))
        << "a freed decoder is made again when needed";
    EXPECT_EQ(engine.decoderCount(), 1u);
}

}  // namespace burlix::SpeechEngineTests_tests
