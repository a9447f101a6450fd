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
#include <expected>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Burlix/review/CatchUpCorner.h"
#include "Burlix/review/CatchUpStackItem.h"
#include "Burlix/review/CatchUpStackPersistence.h"
#include "Platform/Clock.h"
#include "Platform/Uuid.h"

namespace burlix {

class MainThreadWatch;
class UserDefaults;

// The floating panel as the stack drives it. Main actor.
class CatchUpStackPanel {
public:
    virtual ~CatchUpStackPanel() = default;
    virtual bool hasPanel() const = 0;  // the card panel or the pill is up
    virtual bool hasCard() const = 0;   // the card view exists
    virtual bool hasPill() const = 0;   // the pill view exists
    // Builds the pill (collapsed) or the card panel, which then shows `front`.
    virtual void present(bool collapsed, const CatchUpStackItem::Item& front, std::size_t cards) = 0;
    virtual void hide() = 0;
    // The front card shows `item` with `more` cards behind it: playback stops, nothing is
    // chosen, the waveform reloads.
    virtual void show(const CatchUpStackItem::Item& item, std::size_t more) = 0;
    virtual void updateEdges(std::size_t cards, bool animated) = 0;
    virtual void setPillCount(std::size_t cards) = 0;
    virtual void arrive() = 0;
    virtual void hop() = 0;
    virtual void bump() = 0;
    virtual bool pointerOverCard() const = 0;
    virtual bool isPlaying() const = 0;
    // --- card actions ---
    // The play button: plays the front card's clip, or stops it.
    virtual void togglePlay(const CatchUpStackItem::Item& front) = 0;
    // Lights `chosen` on the front card (none for a skip), redraws at once and throws the card
    // away; `gone` runs on the main actor once it has left.
    virtual void toss(std::optional<DetectionVerdict> chosen, std::function<void()> gone) = 0;
    // The new front card rises into place.
    virtual void rise() = 0;
    // After the last card: playback and autoplay stop, the card and its edges vanish, and the
    // panel is ordered out 0.4 s later.
    virtual void close() = 0;
};

// What the front card reports when it is pressed.
namespace VerdictCardView {
struct Action {
    enum class Kind { verdict, play, skip, skipAll, rejectAll, collapse };
    Kind kind = Kind::play;
    DetectionVerdict verdict = DetectionVerdict::unsure;  // for `verdict`

    static Action of(DetectionVerdict chosen) { return Action{Kind::verdict, chosen}; }
    static Action of(Kind kind) { return Action{kind, DetectionVerdict::unsure}; }
};
}  // namespace VerdictCardView

class CatchUpStack : public std::enable_shared_from_this<CatchUpStack> {
public:
    using Item = CatchUpStackItem::Item;
    // Reads the items to restore, off the main actor; an error text when it cannot.
    using RestoreReader = std::function<std::expected<std::vector<Item>, std::string>()>;

    inline static constexpr std::size_t recentOfferLimit = 256;
    inline static constexpr std::size_t maximumCards = CatchUpStackPersistence::maximumCards;
    inline static constexpr double restoreRetrySeconds = 5;

    // Reads "catchUpCollapsed" and "catchUpAutoCollapsed" and starts observing recovered offers.
    // `panel` and `watch` may be null and must outlive the stack. Main actor.
    static std::shared_ptr<CatchUpStack> make(UserDefaults& defaults, ReviewStackPlaces places,
                                              CatchUpStackPanel* panel = nullptr, MainThreadWatch* watch = nullptr);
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
    bool autoCollapsed() const { return autoCollapsed_; }
    // Sets the note of the card or pending offer of that detection; true also when only a recent
    // offer matches (nothing changes then).
    bool annotate(const std::string& sound, Clock::Date near, const std::string& note);

    // --- card actions ---
    // A press on the front card. Verdicts, skips and the bulk actions run one at a time (a press
    // while one is being recorded is ignored); play and collapse always work.
    void handle(VerdictCardView::Action action);
    // One "verdict" operation per detection of the card, each durable in the journal before the
    // detection counts as reviewed; `done` hears true when every detection was submitted.
    void flag(const Item& item, DetectionVerdict verdict, std::function<void(bool)> done);
    // One durable skip record per detection; `done` hears true when every one was logged.
    void logSkip(const Item& item, std::function<void(bool)> done);
    // Every card gets the false-positive verdict / is skipped; cards that fail stay.
    void rejectAll();
    void skipAll();
    // The front card leaves (reviewed, saved); the next one rises, or the panel closes.
    void advance();
    void close();
    bool persistenceAction() const { return persistenceAction_; }

    // --- panel ---
    bool isShown() const { return isShown_; }
    void setShown(bool shown) { isShown_ = shown; }
    void presentIfNeeded();
    void hidePanel();

    // --- state, for the panel and tests ---
    const std::vector<Item>& items() const { return items_; }
    const std::deque<Item>& recentOffers() const { return recentOffers_; }
    std::size_t pendingOfferCount() const { return pendingOfferOrder_.size(); }
    const std::vector<Item>& deferredRecoveredOffers() const { return deferredRecoveredOffers_; }
    bool isRestoring() const { return isRestoring_; }
    Clock::Date lastActivity() const { return lastActivity_; }

private:
    CatchUpStack(UserDefaults& defaults, ReviewStackPlaces places, CatchUpStackPanel* panel, MainThreadWatch* watch);

    void startNextAdmission();
    void finishAdmission(const Uuid& admissionID, std::optional<Item> admitted, std::function<void(bool)> didAdmit);
    void push(Item item);
    void dropOldestCard();
    void show(const Item& item);
    void readForRestore(RestoreReader read, double retryDelay, std::function<void()> didRestore);
    void runBulk(bool reject);
    void bulkStep(bool reject, std::shared_ptr<std::vector<Item>> snapshot, std::size_t index);
    void finishCardAction(const Item& acted, bool recorded, std::optional<DetectionVerdict> chosen);

    UserDefaults& defaults_;
    const ReviewStackPlaces places_;
    CatchUpStackPanel* const panel_;
    MainThreadWatch* const watch_;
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
};

}  // namespace burlix
