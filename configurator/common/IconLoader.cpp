/*
 * Runs each batch of icon requests on a fresh worker thread and passes its results on only while
 * that batch is the latest. Each load raises a generation number, which the worker's queued
 * connections capture, so a signal from an older batch is dropped.
 */
#include "common/IconLoader.h"

IconLoader::IconLoader(const QUORVEL::ProtocolTimes& times, QObject* parent)
    : QObject(parent), times_(times) {
    qRegisterMetaType<QUORVEL::IconImage>();
}

IconLoader::~IconLoader() = default;

void IconLoader::load(std::vector<IconWorker::Request> requests) {
    // The running batch is asked to stop before the new one starts.
    threads_.stop();
    const uint64_t generation = ++generation_;
    busy_ = true;

    const WorkerThreads::Stop stop = WorkerThreads::newStop();
    threads_.start(new IconWorker(std::move(requests), stop, times_), stop,
                   [this, generation](IconWorker* worker) {
                       connect(
                           worker, &IconWorker::iconLoaded, this,
                           [this, generation](int index, bool loaded, const QUORVEL::IconImage& icon,
                                              const QString& dropped) {
                               if (generation == generation_) emit iconLoaded(index, loaded, icon, dropped);
                           },
                           Qt::QueuedConnection);
                       connect(
                           worker, &IconWorker::processEnd, this,
                           [this, generation] {
                               // busy_ clears only at the end of the latest batch. Example: after
                               // load 1 and then load 2, a late end from load 1 leaves busy_ true.
                               if (generation != generation_) return;
                               busy_ = false;
                               emit finished();
                           },
                           Qt::QueuedConnection);
                   });
}
