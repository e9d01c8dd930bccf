// quorvel_asio_configura: the configuration program of the driver. It binds
// the driver module found in its folder tree, edits the driver's settings file
// and discovers the targets. With the argument "staging" a preview build of the
// driver uses its staging update channel.

#include "common/AppFont.h"
#include "common/ProgramConsole.h"
#include "hostconfig/HostConfig.h"

#include <QApplication>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    ProgramConsole::install();
    AppFont::install();
    const bool staging = HostConfig::stagingArgument(argc, argv);
    int result = 0;
    {
        HostConfig dialog(staging);
        if (dialog.ready()) {
            dialog.show();
            result = app.exec();
        }
    }
    return result;
}
