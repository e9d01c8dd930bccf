#pragma once
// Text of a byte stream that comes in pieces (a target's console), decoded as
// UTF-8 piece by piece. A character split between two pieces stays whole: the
// bytes of an unfinished one at a piece's end wait for the next piece. Bytes
// that are no UTF-8 become replacement characters, and a line end always
// stays a line end, whatever bytes come before or after it: it is never part
// of a character, so the text is decoded line by line.

#include <QByteArray>
#include <QString>

class Utf8Stream {
  public:
    // The text of the piece, with what waited from the last one before it.
    QString decode(const QByteArray& bytes);
    // Forgets an unfinished character.
    void clear() { waiting_.clear(); }

  private:
    // The first bytes of a character that the last piece did not finish (at most three).
    QByteArray waiting_;
};
