#include "Burlix/guards/SpeechGate.h"

#include <gtest/gtest.h>

namespace burlix {
namespace speech_gate_tests {
namespace {

TEST(SpeechGate, RawValuesAndSignals) {
    EXPECT_EQ(fromRawValue<SpeechGate>("both"), SpeechGate::both);
    EXPECT_FALSE(fromRawValue<SpeechGate>("Both"));
    EXPECT_FALSE(fromRawValue<SpeechGate>(" off"));
    EXPECT_TRUE(usesModel(SpeechGate::both) && usesSilero(SpeechGate::both));
    EXPECT_FALSE(usesModel(SpeechGate::off) || usesSilero(SpeechGate::off));
    EXPECT_TRUE(usesModel(SpeechGate::model) && !usesSilero(SpeechGate::model));
    EXPECT_TRUE(!usesModel(SpeechGate::silero) && usesSilero(SpeechGate::silero));
}

}  // namespace
}  // namespace speech_gate_tests
}  // namespace burlix
