#pragma once
// The debug monitor: receives the log datagrams that the driver and the library
// parts send to [::1]:19640, shows every line with a time stamp and picks
// measured values out of known lines into a row of read-only fields. Non-text
// datagrams that carry timing samples go to the spectrum analysis.
//
// Whoever sends to the port sets no pace: the view keeps a bounded tail of the
// lines (as the console does), a very long line is cut, and lines are added in
// batches a few times a second, the oldest of a batch dropped when more
// arrived than the view keeps.

#include "common/TextTail.h"
#include "debug/FFTtask.h"

#include <QDialog>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>

class QByteArray;
class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTimer;
class QUdpSocket;

class Debug : public QDialog {
    Q_OBJECT

  public:
    // The port the monitor listens on, on the loopback address.
    static constexpr uint16_t kPort = 19640;
    // Datagrams taken from the socket in one turn of the event loop; the rest
    // wait for the next turn, so a flood of lines never starves the window.
    static constexpr int kDatagramsPerTurn = 64;
    // Spectrum windows computed in one turn, for the same reason.
    static constexpr int kWindowsPerTurn = 2;
    // The view's tail, and the longest line shown (a longer one is cut and
    // ends in kCutMark).
    static constexpr int kMaxLines = 10000;
    static constexpr int kMaxCharacters = 1024 * 1024;
    static constexpr int kMaxLineCharacters = 1000;
    static constexpr const char* kCutMark = TextTail::kCutMark;
    // Lines received are added to the view this often.
    static constexpr int kAppendMilliseconds = 100;

    explicit Debug(QWidget* parent = nullptr);
    ~Debug() override;

    // Whether the socket is bound to the monitor port.
    bool listening() const { return listening_; }
    // The spectrum analysis of the sample datagrams received so far.
    const FFTtask& analysis() const { return analysis_; }

  public slots:
    void UdpRecive();

  private slots:
    void on_saveButton_clicked();
    void on_clearButton_clicked();
    void on_closeButton_clicked();

  public slots:
    // Escape: the file dialog open over the monitor closes first.
    void reject() override;

  protected:
    // Takes the keyboard as it opens (on the log view: no button takes it).
    void showEvent(QShowEvent* event) override;

  private:
    void buildForm();
    // One datagram: the line to show (empty when the datagram adds none).
    QString takeDatagram(const QByteArray& datagram);
    // The field updates of one log text (the prefix already removed).
    void updateFields(const QString& text);
    void updateCycle(const QString& rest);
    void updateFeedback(const QString& rest);
    // Computes the spectrum windows that are ready, at most `budget` of them;
    // returns how many were computed.
    int runAnalysis(int budget);
    void continueAnalysis();
    // Adds the lines received since the last batch to the view.
    void appendPending();

    QPlainTextEdit* debugText_ = nullptr;
    std::unique_ptr<TextTail> tail_;
    // Lines received and not yet in the view, oldest first, and their characters.
    QStringList pending_;
    qsizetype pendingCharacters_ = 0;
    QTimer* appendTimer_ = nullptr;
    QFrame* frame_ = nullptr;
    QLineEdit* ifmtuEdit_ = nullptr;
    QLineEdit* actmtuEdit_ = nullptr;
    QLineEdit* strmtuEdit_ = nullptr;
    QLineEdit* msmodeEdit_ = nullptr;
    QLineEdit* psizeEdit_ = nullptr;
    QLineEdit* packetsEdit_ = nullptr;
    QLineEdit* modeEdit_ = nullptr;
    QLineEdit* cycleEdit_ = nullptr;
    QLineEdit* infoEdit_ = nullptr;
    QLineEdit* latencyEdit_ = nullptr;

    QUdpSocket* socket_ = nullptr;
    bool listening_ = false;
    // A turn of the spectrum analysis is queued.
    bool analysisQueued_ = false;
    // Last sample rate from "start SPEED=" (0 = none yet).
    uint32_t speed_ = 0;
    // Last hardware latency from "LATENCY_REQ ", in milliseconds.
    int32_t hardwareLatencyMs_ = 0;
    FFTtask analysis_;
};
