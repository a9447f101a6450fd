#include "Burlix/app/ReplayModeArguments.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include "BurlixCore/support/TestRun.h"

namespace burlix {

void ReplayModeStreams::line(std::string_view text) const {
    std::fwrite(text.data(), 1, text.size(), out);
    std::fputc('\n', out);
    std::fflush(out);
}

void ReplayModeStreams::errorLine(std::string_view text) const {
    std::fwrite(text.data(), 1, text.size(), err);
    std::fputc('\n', err);
    std::fflush(err);
}

void ReplayModeStreams::reportReadFailure(const ReplayClipIdentity& identity) const {
    // The identity writes to the descriptor itself; whatever the stream holds goes first so
    // that lines keep their order.
    std::fflush(err);
    identity.reportReadFailure(::fileno(err));
}

std::span<const float> phaseSamples(std::span<const float> samples, std::int64_t drop) {
    return samples.subspan(static_cast<std::size_t>(std::clamp<std::int64_t>(drop, 0, static_cast<std::int64_t>(samples.size()))));
}

namespace ReplayModeArguments {

namespace {

// from_chars takes no leading "+", which a person may well type before a number.
std::string_view withoutPlus(std::string_view text) {
    if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
    return text;
}

}  // namespace

std::optional<double> number(std::string_view text) {
    text = withoutPlus(text);
    if (text.empty()) return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<float> finiteFloat(std::string_view text) {
    text = withoutPlus(text);
    if (text.empty()) return std::nullopt;
    float value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

std::optional<std::int64_t> wholeNumber(std::string_view text) {
    text = withoutPlus(text);
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool addGateOffset(std::string_view text, GateOffsetSplit split, PopExplainer::GateOffsets& offsets) {
    const auto equals = split == GateOffsetSplit::firstEquals ? text.find('=') : text.rfind('=');
    if (equals == std::string_view::npos || equals == 0) return false;
    const auto db = number(text.substr(equals + 1));
    if (!db || !std::isfinite(*db) || std::abs(*db) > 40) return false;
    offsets.insert_or_assign(std::string(text.substr(0, equals)), *db);
    return true;
}

std::filesystem::path clipPath(std::string_view argument) {
    std::filesystem::path path;
    if (argument == "~") {
        path = TestRun::home();
    } else if (argument.starts_with("~/")) {
        path = TestRun::home() / std::filesystem::path(argument.substr(2));
    } else {
        path = std::filesystem::path(argument);
    }
    std::error_code ignored;
    auto absolute = std::filesystem::absolute(path, ignored);
    return absolute.empty() ? path : absolute;
}

std::string shortestFloatText(float value) {
    char buffer[64];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, error == std::errc{} ? end : buffer);
    if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

}  // namespace ReplayModeArguments

}  // namespace burlix
