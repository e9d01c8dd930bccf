#include "common/IconLoader.h"

#include <QThread>

#include <algorithm>

IconLoader::IconLoader(QObject* parent) : QObject(parent) {
    qRegisterMetaType<QUORVEL::IconImage>();
}

IconLoader::~IconLoader() {
    for (Run& run : runs_)
        run.stop->store(true);
    for (Run& run : runs_) {
        if (!run.thread) continue;
        run.thread->quit();
        run.thread->wait();
    }
}

void IconLoader::load(std::vector<IconWorker::Request> requests) {
    for (Run& run : runs_)
        run.stop->store(true);
    std::erase_if(runs_, [](const Run& run) { return run.thread.isNull(); });
    const uint64_t generation = ++generation_;
    busy_ = true;

    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto* thread = new QThread(this);
    auto* worker = new IconWorker(std::move(requests), stop);
    worker->moveToThread(thread);
    connect(thread, &QThread::started, worker, &IconWorker::process);
    // Direct: the thread's own loop ends as soon as the worker is done, also
    // while this side waits for it.
    connect(worker, &IconWorker::processEnd, thread, &QThread::quit, Qt::DirectConnection);
    connect(thread, &QThread::finished, worker, &QObject::deleteLater);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    connect(
        worker, &IconWorker::iconLoaded, this,
        [this, generation](int index, bool loaded, const QUORVEL::IconImage& icon, const QString& dropped) {
            if (generation == generation_) emit iconLoaded(index, loaded, icon, dropped);
        },
        Qt::QueuedConnection);
    connect(
        worker, &IconWorker::processEnd, this,
        [this, generation] {
            if (generation != generation_) return;
            busy_ = false;
            emit finished();
        },
        Qt::QueuedConnection);
    runs_.push_back({thread, stop});
    thread->start();
}
