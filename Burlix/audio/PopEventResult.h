#pragma once
// PopEventResult: what became of a pop handed to the pop event bridge.
namespace burlix {

struct PopEventResult {
    enum class Kind {
        sequenceProgress,  // counted toward a pop sequence that is not complete yet
        clicked,
        suppressed,
        clickFailed,
    };

    Kind kind = Kind::suppressed;
    int count = 0;     // sequenceProgress only: pops counted so far
    int required = 0;  // sequenceProgress only: pops the sequence needs

    static PopEventResult sequenceProgress(int count, int required) {
        return {Kind::sequenceProgress, count, required};
    }
    static PopEventResult clicked() { return {Kind::clicked, 0, 0}; }
    static PopEventResult suppressed() { return {Kind::suppressed, 0, 0}; }
    static PopEventResult clickFailed() { return {Kind::clickFailed, 0, 0}; }

    bool operator==(const PopEventResult&) const = default;
};

}  // namespace burlix
