#pragma once
// The threads of a dialog's workers, started and stopped in one way. start()
// moves a worker object (one with a process slot and a processEnd signal)
// onto a thread of its own, lets the caller connect the worker's signals
// before anything can run, and starts the thread: process runs there, and
// processEnd ends the thread's loop at once (directly, so it ends also while
// the owner waits for it); worker and thread are deleted once the thread has
// finished. Each run has its own stop flag, which the worker reads between
// two exchanges. stop() asks every run to stop; the destructor stops them and
// waits for each thread, which ends within the worker's current exchange.

#include <QObject>
#include <QPointer>
#include <QThread>

#include <atomic>
#include <memory>
#include <vector>

class WorkerThreads {
  public:
    using Stop = std::shared_ptr<std::atomic<bool>>;

    explicit WorkerThreads(QObject* owner) : owner_(owner) {}
    ~WorkerThreads() { waitAll(); }
    WorkerThreads(const WorkerThreads&) = delete;
    WorkerThreads& operator=(const WorkerThreads&) = delete;

    // A stop flag for the next worker, not set.
    static Stop newStop() { return std::make_shared<std::atomic<bool>>(false); }

    // Starts the worker, made with stop, after connect(worker) has wired its
    // signals.
    template <typename Worker, typename Connect>
    QThread* start(Worker* worker, const Stop& stop, Connect connect,
                   QThread::Priority priority = QThread::InheritPriority) {
        auto* thread = new QThread(owner_);
        worker->moveToThread(thread);
        QObject::connect(thread, &QThread::started, worker, &Worker::process);
        QObject::connect(worker, &Worker::processEnd, thread, &QThread::quit, Qt::DirectConnection);
        QObject::connect(thread, &QThread::finished, worker, &QObject::deleteLater);
        QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
        connect(worker);
        forgetEnded();
        runs_.push_back({thread, stop});
        thread->start(priority);
        return thread;
    }

    // Asks every run to stop; what they still send is the owner's to drop.
    void stop();
    // Stops every run and waits for each thread.
    void waitAll();
    // A thread started here has not finished.
    bool running() const;

  private:
    struct Run {
        QPointer<QThread> thread;
        Stop stop;
    };
    void forgetEnded();

    QObject* const owner_;
    std::vector<Run> runs_;
};
