// quorvel_asio_configura: the configuration program of the driver. It binds
// the driver module found in its folder tree, edits the driver's settings file
// and discovers the targets. With the argument "staging" a preview build of the
// driver uses its staging update channel.

#include "common/AppFont.h"
#include "common/ProgramConsole.h"
#include "common/ProgramLog.h"
#include "hostconfig/HostConfig.h"

#include <QApplication>
#include <QDebug>
#include <QString>

namespace {

QtMessageHandler qtHandler = nullptr;

// Without XDG_RUNTIME_DIR (a start as root, say) Qt tells on every start that
// it takes its own default runtime folder, which is what it should do here:
// that one line is dropped. Every other message, Qt's checks of the folder it
// takes among them, goes on as before.
void quietHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtWarningMsg && message.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR not set")))
        return;
    qtHandler(type, context, message);
}

} // namespace

int main(int argc, char** argv) {
    qtHandler = qInstallMessageHandler(quietHandler);
    QApplication app(argc, argv);
    ProgramConsole::install();
    AppFont::install();
    const bool staging = HostConfig::stagingArgument(argc, argv);
    int result = 0;
    {
        HostConfig dialog(staging);
        if (dialog.ready()) {
            dialog.show();
            // Before any discovery result: those come through the event loop.
            qCDebug(lcConfigura) << "shown";
            result = app.exec();
        }
    }
    return result;
}
