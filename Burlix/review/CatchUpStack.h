#pragma once
// CatchUpStack: the stack of verdict cards for detections the user has not reviewed yet. An offer
// becomes a card only once it is journalled ("review-offer"); cards of one detection or sequence
// merge; the stack holds at most `maximumCards`, the oldest giving way; every change of the cards
// but a new or merged card (durable as its offer) is journalled as a snapshot ("review-stack");
// at launch the restore brings back the unreviewed cards. The review memory (what was reviewed
// since the stack was made) lives in memory only.
//
// Qt-free: what is drawn goes through `CatchUpStackPanel`, which the windows implement.
// Threads: the main actor only; journal answers and the restore's background read come back to
// it, and a stack released meanwhile is left alone (they hold it weakly).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Burlix/review/CardSwitch.h"
#include "Burlix/review/CatchUpCorner.h"
#include "Burlix/review/CatchUpPlacement.h"
#include "Burlix/review/CatchUpStackItem.h"
#include "Burlix/review/CatchUpStackMenu.h"
#include "Burlix/review/CatchUpStackPersistence.h"
#include "Burlix/review/ClipPlayback.h"
#include "Burlix/review/VerdictCardFace.h"
#include "Platform/Dispatch.h"
#include "Platform/InputEvents.h"
#include "Platform/Clock.h"
#include "Platform/Uuid.h"

namespace burlix {

class CatchUpStack;
class MainThreadSections;
class UserDefaults;

// The floating panel as the stack drives it: the card panel or the pill, in screen points with y
// up. The stack decides every frame; the panel draws, and reports presses, drags, menus and screen
// changes to the stack it is attached to. Main actor.
class CatchUpStackPanel {
public:
    using Rect = CatchUpPlacement::Rect;
    virtual ~CatchUpStackPanel() = default;
    // The stack whose presses, drags and menus the views report; `make` attaches each new stack.
    virtual void attach(std::weak_ptr<CatchUpStack> stack) = 0;
    // The first screen's visible frame (without panels and docks); none without a screen.
    virtual std::optional<Rect> visibleFrame() const = 0;
    virtual ScreenPoint pointer() const = 0;

    virtual bool hasPanel() const = 0;  // the card panel or the pill is up
    virtual bool hasCard() const = 0;   // the card view exists
    virtual bool hasPill() const = 0;   // the pill view exists
    // Builds the pill (collapsed) or the card panel at `frame` (the pill's or the panel's), which
    // then shows `front` and fades in.
    virtual void present(bool collapsed, const CatchUpStackItem::Item& front, std::size_t cards, Rect frame) = 0;
    // Moves the panel or pill to `frame`.
    virtual void moveTo(Rect frame, bool animated) = 0;
    virtual void hide() = 0;
    // The front card shows `item` with `more` cards behind it: nothing is chosen, the waveform
    // is emptied.
    virtual void show(const CatchUpStackItem::Item& item, std::size_t more) = 0;
    virtual void updateEdges(std::size_t cards, bool animated) = 0;
    virtual void setPillCount(std::size_t cards) = 0;
    virtual void arrive() = 0;
    virtual void hop() = 0;
    virtual void bump() = 0;
    // --- the card's playback marks ---
    // The played fraction (0 to 1), none when nothing plays.
    virtual void setPlaying(std::optional<double> fraction) = 0;
    virtual void setWaveform(std::vector<float> peaks, double triggerFraction) = 0;
    virtual void setAutoplay(bool autoplay) = 0;
    // The front card says why its clip is not played (a clip outside the limits clips are read
    // within), until it shows another item.
    virtual void setPlaybackRefused(const std::string& message) = 0;
    // --- card actions ---
    // Lights `chosen` on the front card (none for a skip), redraws at once and throws an image of
    // the card away; calls `gone` before returning, so the next card is set up under the image.
    virtual void toss(std::optional<DetectionVerdict> chosen, std::function<void()> gone) = 0;
    // The new front card rises into place.
    virtual void rise() = 0;
    // After the last card: the card and its edges vanish, and the panel is ordered out 0.4 s
    // later.
    virtual void close() = 0;
};

// How the stack plays a card's clip, given at `make`: a player for a clip, or what the card says
// instead (empty: nothing to say, as when no sound server answers or the file is no audio), and
// the playback guard's hold taken for its length and released after it.
struct PlaybackHooks {
    using Prepared = std::expected<std::unique_ptr<ClipPlayback>, std::string>;
    std::function<Prepared(const std::filesystem::path& clip)> preparePlayback;
    std::function<Uuid(double duration)> holdPlayback;
    std::function<void(const Uuid& hold)> releasePlayback;
    // `ClipPlayer` and the playback guard's own playback; no player where no sound server answers.
    static PlaybackHooks standard();
};

class CatchUpStack : public std::enable_shared_from_this<CatchUpStack> {
public:
    using Item = CatchUpStackItem::Item;
    // Reads the items to restore, off the main actor; an error text when it cannot.
    using RestoreReader = std::function<std::expected<std::vector<Item>, std::string>()>;

    inline static constexpr std::size_t recentOfferLimit = 256;
    inline static constexpr std::size_t maximumCards = CatchUpStackPersistence::maximumCards;
    inline static constexpr double restoreRetrySeconds = 5;

    using Rect = CatchUpPlacement::Rect;
    using Action = VerdictCardFace::Action;

    // Reads "catchUpCollapsed" and "catchUpAutoCollapsed", starts observing recovered offers and
    // indexed clips, and attaches the panel. `panel` and `watch` may be null and must outlive the
    // stack. Main actor.
    static std::shared_ptr<CatchUpStack> make(UserDefaults& defaults, ReviewStackPlaces places,
                                              CatchUpStackPanel* panel = nullptr, MainThreadSections* watch = nullptr,
                                              PlaybackHooks hooks = PlaybackHooks::standard());
    ~CatchUpStack();
    CatchUpStack(const CatchUpStack&) = delete;
    CatchUpStack& operator=(const CatchUpStack&) = delete;

    // --- offers ---
    // Journals the offer, then admits it; `didAdmit` hears (on the main actor) whether it was made
    // durable and admitted. Admissions finish one at a time in call order.
    void pushDurably(Item item, std::function<void(bool admitted)> didAdmit);
    // Drops, merges, defers or pushes an admitted offer (`fromAdmission` false: recovered or
    // restored, filtered first).
    void acceptAdmittedOffer(Item item, bool fromAdmission);

    // --- review memory ---
    void rememberReviewed(const Item& item, Clock::Date time);
    void rememberReviewed(const Item& item);
    bool wasReviewed(const Item& item) const;

    // --- persistence ---
    // Journals a snapshot of the cards; nothing while a restore runs.
    void save();
    // Starts the restore once (standard reader, 5 s retries); false when started before.
    bool restore();
    bool restore(RestoreReader read, double retryDelay, std::function<void()> didRestore);
    void mergeRestoredItems(const std::vector<Item>& items);

    // --- stored settings ---
    // "catchUpCorner": bottom right when absent or not a corner's raw value.
    static CatchUpCorner corner(const UserDefaults& defaults);
    static void setCorner(UserDefaults& defaults, CatchUpCorner corner);
    // "catchUpAutoCollapseSeconds" (60) and "catchUpSnapDistance" (160) when absent or not numbers.
    static double autoCollapseSeconds(const UserDefaults& defaults);
    static double snapDistance(const UserDefaults& defaults);

    // --- order, collapse, notes ---
    bool newestOnTop() const;  // "catchUpNewestOnTop", true unless a stored false
    void setNewestOnTop(bool value);
    void setCollapsed(bool value, bool automatic);
    bool collapsed() const { return collapsed_; }
    // Something the user did counts as activity for the idle collapse (a new auto-collapse time).
    void noteActivity() { lastActivity_ = places_.clockOrSystem().now(); }
    bool autoCollapsed() const { return autoCollapsed_; }
    // Sets the note of the card or pending offer of that detection; true also when only a recent
    // offer matches (nothing changes then).
    bool annotate(const std::string& sound, Clock::Date near, const std::string& note);

    // --- card actions ---
    // A press on the front card. Verdicts, skips and the bulk actions run one at a time (a press
    // while one is being recorded is ignored); play and collapse always work.
    void handle(Action action);
    // One "verdict" operation per detection of the card, each durable in the journal before the
    // detection counts as reviewed; `done` hears true when every detection was submitted.
    void flag(const Item& item, DetectionVerdict verdict, std::function<void(bool)> done);
    // One durable skip record per detection; `done` hears true when every one was logged.
    void logSkip(const Item& item, std::function<void(bool)> done);
    // Every card gets the false-positive verdict / is skipped; cards that fail stay.
    void rejectAll();
    void skipAll();
    // The same over `cards`, the stack's cards as the user saw them when asked to confirm: only
    // those still in the stack are judged (as they are now), never a card that arrived since.
    void rejectAll(const std::vector<Item>& cards);
    void skipAll(const std::vector<Item>& cards);
    // The front card leaves (reviewed, saved); the next one rises, or the panel closes.
    void advance();
    void close();
    bool persistenceAction() const { return persistenceAction_; }

    // --- panel (CatchUpStackPanelControl.cpp) ---
    bool isShown() const { return isShown_; }
    void setShown(bool shown) { isShown_ = shown; }
    void presentIfNeeded();
    void hidePanel();
    // The card's frame for the stored corner and nudge on the panel's screen.
    Rect cardFrame() const;
    // A drag of the card or the pill: the panel follows the pointer and settles where dropped.
    void drag(VerdictCardFace::StackDrag phase);
    // Snaps a dropped card (or pill) to its nearest corner, or keeps it there as a nudge from the
    // corner of its quadrant; logs the drop.
    void settle(const Rect& dropped);
    // The idle collapse: a 2-second check while the card panel is up.
    void startIdleTimer();
    void checkIdle();
    // The screens changed: the panel goes back to its place, unless it is being dragged.
    void screenChanged();
    // A click on the pill.
    void expand();
    // The menu's corner picker: the corner is stored without nudge and the stack shown there.
    void pickCorner(CatchUpCorner corner);
    // The context menu as it stands now; its items run through `runMenuItem`.
    CatchUpStackMenu::Menu contextMenu();
    void runMenuItem(int tag) const { menuTarget_.run(tag); }
    // The menu's switches that turn cards off, by sound; none until the controller sets them.
    void setCardSwitches(CardSwitchProvider provider) { cardSwitches_ = std::move(provider); }
    bool dragging() const { return dragStart_.has_value(); }

    // --- playback and waveform (CatchUpStackPlayback.cpp) ---
    // The play button: stops a playing clip (and autoplay), else finds and plays the card's clip.
    void togglePlay(const Item& front);
    // The card's clip: the clip index at once, else with `scan` a search of the clip folder off
    // the main actor; `completion` hears the answer on the main actor.
    void resolveClip(const Item& item, bool scan, std::function<void(std::optional<std::filesystem::path>)> completion);
    // Plays `clip` (nothing without one or without a player), holding the playback guard for it.
    void play(const std::optional<std::filesystem::path>& clip);
    // Ends any playback and its hold, once; a start still on its way is dropped.
    void stopPlaying();
    bool isPlaying() const;
    bool autoplay() const { return autoplay_; }
    void loadWaveform(const Item& item, int attempt);
    void drawWaveform(const std::filesystem::path& clip, const Item& item);
    // Some clip was indexed: the front card's waveform may now be found.
    void clipRecorded();
    // `buckets` values from 0 to 1: the largest magnitude of the first channel in each of
    // `buckets` runs of max(1, frames ÷ buckets) frames, scaled by the largest; empty when the
    // file cannot be read or holds nothing. Read in blocks, never whole. Any thread.
    static std::vector<float> peaks(const std::filesystem::path& clip, int buckets);
    // The clip's length in seconds; 0.8 when it cannot be opened. Any thread.
    static double clipSeconds(const std::filesystem::path& clip);

    // --- state, for the panel and tests ---
    const std::vector<Item>& items() const { return items_; }
    const std::deque<Item>& recentOffers() const { return recentOffers_; }
    std::size_t pendingOfferCount() const { return pendingOfferOrder_.size(); }
    const std::vector<Item>& deferredRecoveredOffers() const { return deferredRecoveredOffers_; }
    bool isRestoring() const { return isRestoring_; }
    Clock::Date lastActivity() const { return lastActivity_; }

private:
    CatchUpStack(UserDefaults& defaults, ReviewStackPlaces places, CatchUpStackPanel* panel, MainThreadSections* watch);

    void startNextAdmission();
    void finishAdmission(const Uuid& admissionID, std::optional<Item> admitted, std::function<void(bool)> didAdmit);
    void push(Item item);
    void dropOldestCard();
    void show(const Item& item);
    void readForRestore(RestoreReader read, double retryDelay, std::function<void()> didRestore);
    void runBulk(bool reject, const std::vector<Item>& cards);
    void bulkStep(bool reject, std::shared_ptr<std::vector<Item>> snapshot, std::size_t index);
    void finishCardAction(const Item& acted, bool recorded, std::optional<DetectionVerdict> chosen);
    bool pointerOverCard() const;
    Rect visibleFrame() const;
    Rect shapeFrame() const;  // the pill's or the panel's frame for the stored place
    void startPlaying(std::uint64_t request, const Item& item, std::optional<std::filesystem::path> clip);
    void autoplayAfterRise();
    void tick();

    UserDefaults& defaults_;
    const ReviewStackPlaces places_;
    CatchUpStackPanel* const panel_;
    MainThreadSections* const watch_;
    std::uint64_t observerToken_ = 0;

    std::vector<Item> items_;  // display order; the first is on show
    bool restorationStarted_ = false;
    bool isRestoring_ = false;
    std::deque<Item> recentOffers_;  // oldest first, at most recentOfferLimit
    std::set<Uuid> reviewedIDs_;
    std::map<std::string, std::set<std::int64_t>> reviewedTimes_;
    std::map<std::string, std::set<std::int64_t>> reviewedLegacyTimes_;
    struct Admission {
        Uuid id;
        std::function<void(bool)> didAdmit;
    };
    std::deque<Admission> admissions_;  // waiting behind the one running
    bool admissionRunning_ = false;
    std::map<Uuid, Item> pendingOffers_;
    std::vector<Uuid> pendingOfferOrder_;
    std::vector<Item> deferredRecoveredOffers_;
    std::vector<Item> heldDuringRestore_;  // recovered offers announced while the restore reads
    bool isShown_ = true;
    bool collapsed_ = false;
    bool autoCollapsed_ = false;
    Clock::Date lastActivity_{};
    bool persistenceAction_ = false;  // a verdict, skip or bulk task runs
    bool loggedTrim_ = false;          // the first card given way to a new one was logged

    // --- panel control ---
    struct DragStart {
        ScreenPoint pointer;
        ScreenPoint origin;  // of the panel
    };
    std::optional<DragStart> dragStart_;
    std::optional<Rect> panelFrame_;  // where the panel or pill was last put
    std::unique_ptr<Timer> idleTimer_;
    CatchUpStackMenu::MenuTarget menuTarget_;
    CardSwitchProvider cardSwitches_;

    // --- playback: `player_`, `playbackHold_` and `playTimer_` are set together or not at all ---
    PlaybackHooks hooks_;
    std::unique_ptr<ClipPlayback> player_;
    std::optional<Uuid> playbackHold_;
    std::unique_ptr<Timer> playTimer_;
    std::optional<std::filesystem::path> waveformClip_;
    bool autoplay_ = false;
    std::uint64_t playRequest_ = 0;  // +1 on every request and every stop: late answers die
    std::uint64_t clipObserverToken_ = 0;
};

}  // namespace burlix
