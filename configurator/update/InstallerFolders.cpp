/*
 * Writes a process-id note into each installer folder, and later removes the folders whose noted
 * process no longer runs. noteStarted writes the note; clearEnded reads it back through
 * notedProcess and removes only folders that hold nothing but plain files.
 */
#include "update/InstallerFolders.h"

#include "platform/process.h"
#include "platform/shell.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdint>

namespace {

// The process id of a folder's note; 0 when there is none that can be read.
uint32_t notedProcess(const QDir& folder) {
    const QFileInfo info(folder.filePath(QString::fromLatin1(InstallerFolders::kNoteName)));
    // Links, entries that are not files, and notes longer than kMostNoteBytes all read as no note.
    if (info.isSymLink() || !info.isFile() || info.size() > InstallerFolders::kMostNoteBytes) return 0;
    QFile note(info.filePath());
    if (!note.open(QIODevice::ReadOnly)) return 0;
    // Trimming drops the newline that noteStarted writes.
    const QByteArray text = note.read(InstallerFolders::kMostNoteBytes).trimmed();
    bool ok = false;
    const qulonglong id = text.toULongLong(&ok);
    // Text that is not a number, an id of 0 and an id above UINT32_MAX all give 0; for example,
    // "4294967296" gives 0.
    return ok && id > 0 && id <= UINT32_MAX ? static_cast<uint32_t>(id) : 0;
}

} // namespace

bool InstallerFolders::noteStarted(const QString& folder, qint64 processId) {
    QFile note(QDir(folder).filePath(QString::fromLatin1(kNoteName)));
    if (!note.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    const QByteArray text = QByteArray::number(processId) + '\n';
    // A short write returns false.
    return note.write(text) == text.size();
}

int InstallerFolders::clearEnded(const QString& downloads, const QString& prefix) {
    // An empty path returns at once, because QDir would otherwise take it as the current folder.
    if (downloads.isEmpty()) return 0;
    int removed = 0;
    const QDir parent(downloads);
    const QStringList names =
        parent.entryList({prefix + QStringLiteral(".*")}, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QString& name : names) {
        const QString path = parent.filePath(name);
        const QFileInfo info(path);
        if (info.isSymLink() || !info.isDir() || !platform::ownedByCurrentUser(path.toStdString())) continue;
        const QDir folder(path);
        const uint32_t process = notedProcess(folder);
        if (process == 0 || platform::processRunning(process)) continue;
        const QFileInfoList entries =
            folder.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        // Every entry is checked before any is removed, so a folder holding a link or a subfolder
        // is left whole.
        bool plain = true;
        for (const QFileInfo& entry : entries)
            plain = plain && !entry.isSymLink() && entry.isFile();
        if (!plain) continue;
        bool all = true;
        for (const QFileInfo& entry : entries)
            all = QFile::remove(entry.filePath()) && all;
        if (all && parent.rmdir(name)) ++removed;
    }
    return removed;
}
