#pragma once
// PublishedAdapter: how a page learns that the state it shows has changed. It watches published
// values and change notices that live inside an owner (the controller, a history, the live
// state), holding the owner only weakly, and tells its own subscribers (`changed`) at most once
// per turn of the event loop however many publications came in that turn, so a page refreshes
// once for a burst.
//
// Main thread only. When the adapter goes first it unsubscribes from every value whose owner
// still lives; when an owner goes first its values go with it and nothing more is heard.
#include <functional>
#include <memory>
#include <vector>

#include <QObject>

#include "Platform/Published.h"

namespace burlix {

class PublishedAdapter final : public QObject {
public:
    explicit PublishedAdapter(QObject* parent = nullptr);
    ~PublishedAdapter() override;
    PublishedAdapter(const PublishedAdapter&) = delete;
    PublishedAdapter& operator=(const PublishedAdapter&) = delete;

    // Watches `value`, which must live inside `owner` (as long as the owner lives).
    template <typename T>
    void watch(const std::shared_ptr<const void>& owner, Published<T>& value) {
        const auto token = value.subscribe([this](const T&) { note(); });
        keep(owner, [&value, token] { value.unsubscribe(token); });
    }
    void watch(const std::shared_ptr<const void>& owner, ChangeNotice& notice);

    // Told once per event-loop turn in which anything watched was published.
    Signal<> changed;

private:
    void note();
    void keep(const std::shared_ptr<const void>& owner, std::function<void()> unsubscribe);

    struct Watch {
        std::weak_ptr<const void> owner;
        std::function<void()> unsubscribe;
    };
    std::vector<Watch> watches_;
    bool pending_ = false;
};

}  // namespace burlix
