#include "Burlix/ui/PublishedAdapter.h"

#include <QMetaObject>

namespace burlix {

PublishedAdapter::PublishedAdapter(QObject* parent) : QObject(parent) {}

PublishedAdapter::~PublishedAdapter() {
    for (Watch& watch : watches_) {
        // Only a living owner still holds the value; a gone one took its subscribers along.
        if (const auto owner = watch.owner.lock()) watch.unsubscribe();
    }
}

void PublishedAdapter::watch(const std::shared_ptr<const void>& owner, ChangeNotice& notice) {
    const auto token = notice.subscribe([this] { note(); });
    keep(owner, [&notice, token] { notice.unsubscribe(token); });
}

void PublishedAdapter::keep(const std::shared_ptr<const void>& owner, std::function<void()> unsubscribe) {
    watches_.push_back({owner, std::move(unsubscribe)});
}

void PublishedAdapter::note() {
    if (pending_) return;
    pending_ = true;
    // Queued on this object: dropped, not run, if the adapter goes before the loop turns.
    QMetaObject::invokeMethod(
        this,
        [this] {
            pending_ = false;
            changed.send();
        },
        Qt::QueuedConnection);
}

}  // namespace burlix
