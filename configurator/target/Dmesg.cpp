#include "target/Dmesg.h"

#include "common/DialogFind.h"
#include "common/DialogKeyboard.h"
#include "target/CommandWorker.h"

#include "quorvel/find/Find.h"

#include "platform/shell.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QFrame>
#include <QHostAddress>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTcpSocket>
#include <QTextStream>

#include <iterator>

Dmesg::Dmesg(const VORPA::IPAddress& target, bool staging, QWidget* parent,
             const QUORVEL::ProtocolTimes& times)
    : QDialog(parent), target_(target), times_(times) {
    buildForm(staging);
    socket_ = new QTcpSocket(this);
    connect(socket_, &QTcpSocket::readyRead, this, &Dmesg::UdpRecive);
    // Connection errors are not reported: the view then stays empty.
    socket_->connectToHost(QHostAddress(QString::fromStdString(target_.toTextWithScope())), kConsolePort,
                           QIODevice::ReadWrite);
}

Dmesg::~Dmesg() {
    // The commands on their way end within their exchange.
    commands_.waitAll();
}

void Dmesg::buildForm(bool staging) {
    setObjectName("Dmesg");
    setWindowTitle("dmesg");
    resize(725, 500);
    formLayout_ = new QFormLayout(this);
    formLayout_->setObjectName("formLayout");

    dmesgText_ = new QPlainTextEdit(this);
    dmesgText_->setObjectName("dmesgText");
    dmesgText_->setMinimumSize(691, 411);
    dmesgText_->setReadOnly(true);
    tail_ = std::make_unique<TextTail>(dmesgText_, kMaxConsoleLines, kMaxConsoleCharacters,
                                       kMaxConsoleLineCharacters, QString::fromLatin1(TextTail::kCutMark));
    dmesgText_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    dmesgText_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    frame_ = new QFrame(this);
    frame_->setObjectName("frame");
    frame_->setMinimumSize(701, 41);
    frame_->setFrameShape(QFrame::StyledPanel);
    frame_->setFrameShadow(QFrame::Raised);
    formLayout_->setWidget(2, QFormLayout::FieldRole, dmesgText_);
    formLayout_->setWidget(3, QFormLayout::FieldRole, frame_);

    auto button = [this](const char* name, const char* text, int x) {
        auto* b = new QPushButton(text, frame_);
        b->setObjectName(name);
        b->setGeometry(x, 10, 75, 23);
        // Return presses no button: reboot and the service commands change
        // the target, and none of them is pressed by a key meant for another.
        b->setAutoDefault(false);
        return b;
    };
    pushReboot_ = button("pushReboot", "reboot", 10);
    pushDebug_ = button("pushDebug", "      debug", 90);
    checkDebug_ = new QCheckBox(QString(), frame_);
    checkDebug_->setObjectName("checkDebug");
    checkDebug_->setGeometry(100, 10, 31, 22);
    pushSSH_ = button("pushSSH", "SSH", 170);
    pushFactryDefault_ = button("pushFactryDefault", "FactryDefault", 250);
    pushWriteDefault_ = button("pushWriteDefault", "WriteDefault", 330);
    closeButton_ = button("closeButton", "close", 450);
    clearButton_ = button("clearButton", "clear", 530);
    saveButton_ = button("saveButton", "save log", 610);
    if (!staging) {
        pushSSH_->hide();
        pushWriteDefault_->hide();
        pushFactryDefault_->hide();
    }
    // The keys begin on "clear": the dialog opens with the focus there, never
    // on a button that sends the target a command.
    QWidget* const order[] = {clearButton_, closeButton_, saveButton_,        pushReboot_,       checkDebug_,
                              pushDebug_,   pushSSH_,     pushFactryDefault_, pushWriteDefault_, dmesgText_};
    for (size_t i = 0; i + 1 < std::size(order); ++i)
        setTabOrder(order[i], order[i + 1]);
    clearButton_->setFocus();
    QMetaObject::connectSlotsByName(this);
}

void Dmesg::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    DialogKeyboard::takeOnShow(this, clearButton_);
}

void Dmesg::UdpRecive() {
    while (socket_->bytesAvailable() > 0) {
        const QByteArray bytes = socket_->read(socket_->bytesAvailable());
        if (bytes.size() <= 0) break;
        tail_->append(decoder_.decode(bytes));
    }
}

void Dmesg::send(uint16_t value, int tries) {
    const WorkerThreads::Stop stop = WorkerThreads::newStop();
    commands_.start(new CommandWorker(target_, value, tries, stop, times_), stop, [this](CommandWorker* w) {
        connect(w, &CommandWorker::sent, this, &Dmesg::commandDone, Qt::QueuedConnection);
    });
}

void Dmesg::commandDone(uint16_t value, bool accepted) {
    emit commandSent(value, accepted);
    if (value == kReboot) close(); // whatever the outcome
}

void Dmesg::on_pushReboot_clicked() {
    // One reboot at a time: the dialog closes once it is done.
    pushReboot_->setEnabled(false);
    send(kReboot, kRebootTries);
}

void Dmesg::on_pushSSH_clicked() {
    send(kSsh, 1);
}

void Dmesg::on_pushFactryDefault_clicked() {
    send(kFactoryDefault, 1);
}

void Dmesg::on_pushWriteDefault_clicked() {
    send(kWriteDefault, 1);
}

void Dmesg::on_pushDebug_clicked() {
    send(checkDebug_->isChecked() ? kDebugOn : kDebugOff, 1);
}

void Dmesg::on_closeButton_clicked() {
    close();
}

void Dmesg::on_clearButton_clicked() {
    tail_->clear();
}

void Dmesg::on_saveButton_clicked() {
    // The dialog starts in the desktop folder; where the user has none, in the
    // home folder: a folder that does not exist would be offered as the name
    // of the file to write ("Desktop", beside it).
    QString start = QString::fromStdString(platform::desktopFolder());
    if (!QFileInfo(start).isDir()) start = QDir::homePath();
    const QString name = QFileDialog::getSaveFileName(this, "save log", start, "Log Files (*.log)");
    if (name.isEmpty()) return;
    QFile file(name);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return;
    QTextStream out(&file);
    out << dmesgText_->toPlainText();
    out.flush();
    file.close();
}
