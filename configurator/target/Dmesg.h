#pragma once
// The console of one target: a TCP connection to the target's port 23 whose
// text is appended to a read-only view, and buttons that send the target
// single commands (reboot, debug on or off and, in a staging run, three
// service commands). The text can be saved to a file or cleared. The view
// keeps a bounded tail of the text, as plain text, and cuts a line longer than
// the bound, marking the cut with TextTail::kCutMark.

#include "common/TextTail.h"
#include "common/Utf8Stream.h"
#include "common/WorkerThreads.h"

#include "quorvel/message/ProtocolTimes.h"

#include "vorpa/IPAddress.h"

#include <QDialog>

#include <cstdint>
#include <memory>

class QCheckBox;
class QFormLayout;
class QFrame;
class QPlainTextEdit;
class QPushButton;
class QTcpSocket;

class Dmesg : public QDialog {
    Q_OBJECT

  public:
    static constexpr uint16_t kConsolePort = 23;
    // Command values of the buttons.
    static constexpr uint16_t kReboot = 1;
    static constexpr uint16_t kSsh = 2;
    static constexpr uint16_t kFactoryDefault = 6;
    static constexpr uint16_t kWriteDefault = 7;
    static constexpr uint16_t kDebugOn = 10;
    static constexpr uint16_t kDebugOff = 11;
    static constexpr int kRebootTries = 3;
    // The view holds a bounded tail of what the target sent.
    static constexpr int kMaxConsoleLines = 10000;
    static constexpr int kMaxConsoleCharacters = 256 * 1024;
    static constexpr int kMaxConsoleLineCharacters = 1000;

    // times: the answer times of the commands it sends.
    Dmesg(const VORPA::IPAddress& target, bool staging, QWidget* parent = nullptr,
          const QUORVEL::ProtocolTimes& times = {});
    ~Dmesg() override;

    // A command sent by a button is still on its way.
    bool sending() const { return commands_.running(); }

  signals:
    // A button's command has been answered (accepted) or its tries ran out.
    void commandSent(uint16_t value, bool accepted);

  private slots:
    void UdpRecive();
    void on_saveButton_clicked();
    void on_closeButton_clicked();
    void on_clearButton_clicked();
    void on_pushReboot_clicked();
    void on_pushSSH_clicked();
    void on_pushFactryDefault_clicked();
    void on_pushWriteDefault_clicked();
    void on_pushDebug_clicked();

  protected:
    // Takes the keyboard as it opens (on "clear").
    void showEvent(QShowEvent* event) override;

  private:
    void buildForm(bool staging);
    // A command through a fresh discovery client on a worker's thread, up to
    // tries times until the target accepts it; nothing is sent when the
    // client cannot be opened. The reboot closes the dialog once it is done.
    void send(uint16_t value, int tries);
    void commandDone(uint16_t value, bool accepted);

    VORPA::IPAddress target_;
    const QUORVEL::ProtocolTimes times_;
    QTcpSocket* socket_ = nullptr;
    // The commands on their way: the destructor stops them and waits for
    // their threads.
    WorkerThreads commands_{this};
    // One decoder for the connection: a character split between two reads
    // stays whole, and a line end stays one whatever bytes surround it.
    Utf8Stream decoder_;

    QFormLayout* formLayout_ = nullptr;
    QPlainTextEdit* dmesgText_ = nullptr;
    std::unique_ptr<TextTail> tail_;
    QFrame* frame_ = nullptr;
    QPushButton* pushReboot_ = nullptr;
    QPushButton* pushDebug_ = nullptr;
    QCheckBox* checkDebug_ = nullptr;
    QPushButton* pushSSH_ = nullptr;
    QPushButton* pushFactryDefault_ = nullptr;
    QPushButton* pushWriteDefault_ = nullptr;
    QPushButton* closeButton_ = nullptr;
    QPushButton* clearButton_ = nullptr;
    QPushButton* saveButton_ = nullptr;
};
