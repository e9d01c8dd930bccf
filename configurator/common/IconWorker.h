#pragma once
// Fetches a dialog's target icons on its own thread, with its own discovery
// client, so that a target answering slowly or in tiny pieces never holds the
// window. Each icon is reported through iconLoaded as it arrives (loaded,
// the image, and why a target's icon was dropped: empty when it was not);
// processEnd follows the last one. A stop request ends the fetch between two
// exchanges: the worker then reports nothing more.

#include "quorvel/find/Find.h"
#include "quorvel/message/IconImage.h"
#include "quorvel/message/ProtocolTimes.h"

#include "vorpa/IPAddress.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

class IconWorker : public QObject {
    Q_OBJECT

  public:
    struct Request {
        VORPA::IPAddress address;
        uint32_t selector = 0;
        uint16_t preferredWidth = 0;
    };

    IconWorker(std::vector<Request> requests, std::shared_ptr<std::atomic<bool>> stop,
               const QUORVEL::ProtocolTimes& times);

    // What the user is told of a dropped icon; empty when none was dropped.
    static QString dropText(QUORVEL::Find::IconDrop drop);

  public slots:
    void process();

  signals:
    void iconLoaded(int index, bool loaded, const QUORVEL::IconImage& icon, const QString& dropped);
    void processEnd();

  private:
    const std::vector<Request> requests_;
    const std::shared_ptr<std::atomic<bool>> stop_;
    // The answer times of every exchange, from the dialog.
    const QUORVEL::ProtocolTimes times_;
};
