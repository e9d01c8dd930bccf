/*
 * Fetches each requested icon in order, with one discovery client opened on all interfaces, and
 * reports each icon by its request index.
 */
#include "common/IconWorker.h"

#include "common/DialogFind.h"

IconWorker::IconWorker(std::vector<Request> requests, std::shared_ptr<std::atomic<bool>> stop,
                       const QUORVEL::ProtocolTimes& times)
    : requests_(std::move(requests)), stop_(std::move(stop)), times_(times) {}

QString IconWorker::dropText(QUORVEL::Find::IconDrop drop) {
    switch (drop) {
    case QUORVEL::Find::IconDrop::SmallPieces:
        return QStringLiteral("pieces too small");
    case QUORVEL::Find::IconDrop::TooSlow:
        return QStringLiteral("too slow");
    default:
        return QString();
    }
}

void IconWorker::process() {
    QUORVEL::Find find(DialogFind::forAction(times_));
    find.openAll();
    // The shared stop flag goes to the client, so a stop also reaches a fetch under way, between
    // its exchanges.
    find.setIconStop(stop_.get());
    for (size_t i = 0; i < requests_.size() && !stop_->load(); ++i) {
        const Request& r = requests_[i];
        QUORVEL::IconImage icon;
        const bool loaded = find.loadIcon(r.address, r.selector, icon, r.preferredWidth);
        // An icon that arrives after a stop is not reported, but processEnd still follows.
        if (stop_->load()) break;
        emit iconLoaded(static_cast<int>(i), loaded, icon, dropText(find.iconDrop()));
    }
    emit processEnd();
}
