#include "Burlix/guards/RoviroContextState.h"

#include <algorithm>
#include <cmath>

namespace burlix {

namespace {

constexpr double typingTailSeconds = 0.25;
constexpr double freshVoiceSeconds = 2.5;
constexpr double staleMeetingSeconds = 10;

// Inserts `interval` after every interval whose lower bound is not above its own, keeping the
// list sorted by lower bound (as a stable sort after appending would).
void insertByLower(std::vector<RoviroContextState::Interval>& intervals, RoviroContextState::Interval interval) {
    const auto place = std::upper_bound(intervals.begin(), intervals.end(), interval.first,
                                        [](double lower, const auto& existing) { return lower < existing.first; });
    intervals.insert(place, interval);
}

double clampedTail(double tail) {
    if (!std::isfinite(tail)) return 0;
    return std::clamp(tail, 0.0, 30.0);
}

std::string joined(const std::vector<std::string_view>& parts, std::string_view separator) {
    std::string text;
    for (std::size_t index = 0; index < parts.size(); ++index) {
        if (index > 0) text += separator;
        text += parts[index];
    }
    return text;
}

}  // namespace

// --- Activity ---

void RoviroContextState::Activity::add(Interval range, double now) {
    std::erase_if(intervals, [now](const Interval& interval) { return interval.second < now - retentionSeconds; });
    Interval merged = range;
    // A merge widens the range, which may then reach intervals already passed: merge until stable.
    for (bool again = true; again;) {
        const auto before = intervals.size();
        std::erase_if(intervals, [&merged](const Interval& interval) {
            if (interval.first <= merged.second && merged.first <= interval.second) {
                merged.first = std::min(merged.first, interval.first);
                merged.second = std::max(merged.second, interval.second);
                return true;
            }
            return false;
        });
        again = intervals.size() != before;
    }
    insertByLower(intervals, merged);
    if (intervals.size() > maximumIntervals) {
        intervals[1].first = intervals[0].first;
        intervals[1].second = std::max(intervals[0].second, intervals[1].second);
        intervals.erase(intervals.begin());
    }
}

void RoviroContextState::Activity::setActive(bool active, double at, double tail) {
    if (active) {
        began = began ? std::min(*began, at) : at;
        return;
    }
    if (!began) return;
    const double start = *began;
    add({start, std::max(start, at + tail)}, at);
    began.reset();
}

bool RoviroContextState::Activity::covers(double t) const {
    if (began && t >= *began) return true;
    return std::any_of(intervals.begin(), intervals.end(),
                       [t](const Interval& interval) { return interval.first <= t && t <= interval.second; });
}

// --- HistoricalSpeech ---

void RoviroContextState::HistoricalSpeech::observe(bool active, double at) {
    if (coveredThrough && at > *coveredThrough) close(*coveredThrough, at);
    if (!active) {
        close(at, at);
        return;
    }
    began = began ? std::min(*began, at) : at;
    coveredThrough = coveredThrough ? std::max(*coveredThrough, at + freshVoiceSeconds) : at + freshVoiceSeconds;
}

void RoviroContextState::HistoricalSpeech::close(double at, std::optional<double> pruneAt) {
    if (began && coveredThrough) {
        insertByLower(intervals, {*began, std::max(*began, std::min(*coveredThrough, at))});
    }
    began.reset();
    coveredThrough.reset();
    const double limit = pruneAt.value_or(at) - retentionSeconds;
    std::erase_if(intervals, [limit](const Interval& interval) { return interval.second < limit; });
    if (intervals.size() > maximumIntervals) {
        intervals.erase(intervals.begin(), intervals.begin() + static_cast<std::ptrdiff_t>(intervals.size() - maximumIntervals));
    }
}

bool RoviroContextState::HistoricalSpeech::contains(double t, double tail) const {
    if (began && coveredThrough && *began <= t && t <= *coveredThrough + tail) return true;
    return std::any_of(intervals.begin(), intervals.end(), [t, tail](const Interval& interval) {
        return interval.first <= t && t <= interval.second + tail;
    });
}

// --- decisions ---

std::optional<PopSuppression> RoviroContextState::suppression(double detectedAt, double now) const {
    if (!std::isfinite(detectedAt) || detectedAt < 0 || !std::isfinite(now) || detectedAt > now + 0.1 ||
        now - detectedAt > retentionSeconds) {
        return PopSuppression::of(PopSuppression::Kind::invalid);
    }
    if (settings.speech && (speech.covers(detectedAt) || speech.covers(now))) {
        return PopSuppression::of(PopSuppression::Kind::speech);
    }
    if (settings.typing && (typing.covers(detectedAt) || typing.covers(now))) {
        return PopSuppression::of(PopSuppression::Kind::typing);
    }
    if (settings.meeting && (meeting.covers(detectedAt) || meeting.covers(now))) {
        return PopSuppression::of(PopSuppression::Kind::meeting);
    }
    return std::nullopt;
}

bool RoviroContextState::shouldGateSpeech(double detectedAt, double tail, double now) const {
    if (!std::isfinite(detectedAt) || !std::isfinite(now) || !speechWanted() || !speechConnected) return false;
    if (!voiceObservedAt || !voiceWasActive) return false;
    const double age = now - *voiceObservedAt;
    if (!(age >= 0 && age <= freshVoiceSeconds)) return false;
    const double after = clampedTail(tail);
    if (acousticSpeech.began && (*acousticSpeech.began <= detectedAt || *acousticSpeech.began <= now)) return true;
    return std::any_of(acousticSpeech.intervals.begin(), acousticSpeech.intervals.end(), [&](const Interval& interval) {
        return (interval.first <= detectedAt && detectedAt <= interval.second + after) ||
               (interval.first <= now && now <= interval.second + after);
    });
}

bool RoviroContextState::shouldGateHistoricalSpeech(double detectedAt, double tail) const {
    if (!speechWanted() || !std::isfinite(detectedAt) || detectedAt < 0) return false;
    return historicalAcousticSpeech.contains(detectedAt, clampedTail(tail));
}

bool RoviroContextState::isInMeeting(double now) const { return settings.meeting && meeting.covers(now); }

QuennivarSpeechObservation RoviroContextState::speechObservation(double now) const {
    if (speechWanted() && speechConnected && voiceObservedAt && *voiceObservedAt <= now &&
        now - *voiceObservedAt <= freshVoiceSeconds && voiceWasActive) {
        return {voiceWasActive, voiceObservedAt};
    }
    return {};
}

std::optional<double> RoviroContextState::secondsSinceSpeech(double now) const {
    if (speechConnected && voiceWasActive == true) return 0.0;
    if (!lastSpeechHeard) return std::nullopt;
    return std::max(now - *lastSpeechHeard, 0.0);
}

std::string RoviroContextState::statusText(double now) const {
    if (!settings.typing && !settings.speech && !settings.meeting) return "Context guards off";

    std::vector<std::string_view> paused;
    if (settings.typing && typing.covers(now)) paused.push_back("typing");
    if (settings.speech && speech.covers(now)) paused.push_back("speech");
    if (settings.meeting && meeting.covers(now)) paused.push_back("meeting");

    std::vector<std::string> issues;
    if (settings.typing && !typingAvailable) issues.emplace_back("keyboard guard unavailable");
    if (settings.speech) {
        if (!speechConnected || !speechPacket) {
            if (!speechIssue.empty()) issues.push_back(speechIssue);
        } else if (now - speechPacket->uptimeSeconds > freshVoiceSeconds) {
            issues.emplace_back("Quennivar activity stale");
        } else if (!speechIssue.empty()) {
            issues.push_back(speechIssue);
        }
    }
    if (settings.meeting) {
        if (!meetingIssue.empty()) {
            issues.push_back(meetingIssue);
        } else if (meetingReceivedAt && now - *meetingReceivedAt > staleMeetingSeconds) {
            issues.emplace_back("meeting status stale");
        }
    }

    std::string head;
    if (!paused.empty()) {
        head = "Pops paused: " + joined(paused, ", ");
    } else if (issues.empty()) {
        head = "Context guard ready";
    } else {
        head = "Context guard";
    }

    std::vector<std::string_view> off;
    if (!settings.typing) off.push_back("keyboard");
    if (!settings.speech) off.push_back("speech");
    if (!settings.meeting) off.push_back("meeting");
    if (!off.empty()) issues.push_back("Guards off: " + joined(off, ", "));

    if (issues.empty()) return head;
    std::vector<std::string_view> views(issues.begin(), issues.end());
    return head + " \u00B7 " + joined(views, "; ");
}

// --- changes ---

void RoviroContextState::setSettings(const RoviroGuardSettings& newSettings) {
    if (newSettings.typing != settings.typing) {
        typing = {};
        heldKeys.clear();
        typingAvailable = false;
    }
    if (newSettings.speech != settings.speech && !speechConsumerEnabled) {
        speech = {};
        acousticSpeech = {};
        historicalAcousticSpeech = {};
        speechPacket.reset();
        voiceObservedAt.reset();
        voiceWasActive.reset();
        speechConnected = false;
        awaitingSpeechSnapshot = false;
        speechIssue = "Quennivar unavailable";
    }
    if (newSettings.meeting != settings.meeting) {
        meeting = {};
        meetingObservedAt.reset();
        meetingReceivedAt.reset();
        meetingIssue = "meeting status unavailable";
    }
    settings = newSettings;
}

bool RoviroContextState::rejectSpeech(std::string issue) {
    speechConnected = false;
    speechIssue = std::move(issue);
    return false;
}

bool RoviroContextState::receiveSpeech(std::string_view line, std::int32_t peerPID, double now) {
    if (!speechWanted()) return true;
    auto packet = RoviroSpeechPacket::parse(line, peerPID, now);
    if (!packet) return rejectSpeech("Quennivar sent invalid activity");

    const bool sameSource =
        speechPacket && speechPacket->producerID == packet->producerID && speechPacket->pid == packet->pid;
    if (speechPacket) {
        if (sameSource) {
            if (packet->sequence < speechPacket->sequence || packet->uptimeSeconds < speechPacket->uptimeSeconds) {
                return rejectSpeech("Quennivar sent invalid activity");
            }
        } else if (!awaitingSpeechSnapshot) {
            return rejectSpeech("Quennivar sent invalid activity");
        }
    }
    if (!sameSource) {
        historicalAcousticSpeech.close(packet->uptimeSeconds, packet->uptimeSeconds);
        acousticSpeech = {};
        voiceObservedAt.reset();
        voiceWasActive.reset();
    }

    const auto& voice = packet->voiceActivity;
    if (voice && voice->available && voice->observedUptimeSeconds && voiceObservedAt) {
        const double observed = *voice->observedUptimeSeconds;
        if (observed < *voiceObservedAt || (observed == *voiceObservedAt && voice->active != voiceWasActive)) {
            return rejectSpeech("Quennivar sent out-of-order voice activity");
        }
    }

    speechPacket = *packet;
    speechConnected = true;
    awaitingSpeechSnapshot = false;
    speechIssue.clear();

    if (packet->speechIdleSeconds) {
        const double heard = std::max(packet->uptimeSeconds - *packet->speechIdleSeconds, 0.0);
        lastSpeechHeard = lastSpeechHeard ? std::max(*lastSpeechHeard, heard) : heard;
        if (now - heard <= retentionSeconds) speech.add({heard, heard + speechTailSeconds}, now);
    }

    if (voice && voice->available && voice->active && voice->observedUptimeSeconds &&
        now - *voice->observedUptimeSeconds <= freshVoiceSeconds) {
        const double observed = *voice->observedUptimeSeconds;
        const bool active = *voice->active;
        voiceObservedAt = observed;
        voiceWasActive = active;
        if (active) lastSpeechHeard = lastSpeechHeard ? std::max(*lastSpeechHeard, observed) : observed;
        speech.setActive(active, observed, speechTailSeconds);
        acousticSpeech.setActive(active, observed, 0);
        historicalAcousticSpeech.observe(active, observed);
        return true;
    }
    if (voice && !voice->available && voice->observedUptimeSeconds &&
        now - *voice->observedUptimeSeconds <= freshVoiceSeconds &&
        (!voiceObservedAt || *voiceObservedAt <= *voice->observedUptimeSeconds)) {
        const double observed = *voice->observedUptimeSeconds;
        voiceObservedAt = observed;
        voiceWasActive.reset();
        speech.setActive(false, observed, speechTailSeconds);
        acousticSpeech.setActive(false, observed, 0);
        historicalAcousticSpeech.close(observed);
    }
    speechIssue = "Quennivar acoustic guard unavailable; recognized speech only";
    return true;
}

void RoviroContextState::speechProcessExited(double now) {
    if (!speechWanted()) return;
    speechConnected = false;
    speechIssue = "Quennivar is not running";
    speech.setActive(false, now, speechTailSeconds);
    acousticSpeech.setActive(false, now, 0);
    historicalAcousticSpeech.close(now);
}

bool RoviroContextState::receiveMeeting(std::string_view data, double wallNow, double now) {
    if (!settings.meeting) return true;
    auto packet = RoviroMeetingPacket::parse(data, wallNow);
    if (!packet || (meetingObservedAt && packet->observedAt < *meetingObservedAt)) {
        meetingIssue = "meeting status stale or invalid";
        return false;
    }
    meetingObservedAt = packet->observedAt;
    const double receivedAt = now - std::max(wallNow - packet->observedAt, 0.0);
    meetingReceivedAt = receivedAt;
    if (packet->active) {
        meeting.setActive(true, receivedAt, 0);
        meetingIssue.clear();
        return true;
    }
    if (packet->inactiveReason == "no_meeting" || packet->inactiveReason == "ended") {
        meeting.setActive(false, receivedAt, 0);
        meetingIssue.clear();
        return true;
    }
    meetingIssue = "meeting status unavailable";
    return true;
}

// --- keyboard ---

void RoviroContextState::keyEvent(std::int64_t keyCode, KeyEvent kind, double at) {
    if (!settings.typing || !std::isfinite(at) || at < 0) return;
    if (kind == KeyEvent::down) heldKeys.insert(keyCode);
    if (kind == KeyEvent::up) heldKeys.erase(keyCode);
    typing.add({at, at + typingTailSeconds}, at);
    typing.setActive(!heldKeys.empty(), at, typingTailSeconds);
}

void RoviroContextState::keyReleased(std::int64_t keyCode, double now) { keyEvent(keyCode, KeyEvent::up, now); }

void RoviroContextState::keyHeldAtRestore(std::int64_t keyCode, double now) { keyEvent(keyCode, KeyEvent::down, now); }

void RoviroContextState::tapDisabled(double at) {
    if (!settings.typing) return;
    typingAvailable = false;
    heldKeys.clear();
    typing.setActive(false, at, typingTailSeconds);
}

void RoviroContextState::tapUnavailable(double now) { tapDisabled(now); }

void RoviroContextState::typingAvailability(bool available, double now) {
    if (!settings.typing) return;
    tapUnavailable(now);
    typingAvailable = available;
    if (!available) {
        heldKeys.clear();
        typing.setActive(false, now, typingTailSeconds);
    }
}

}  // namespace burlix
