// The item description between its stored form (RTF or plain text in
// Windows-1252 bytes) and Qt's text documents. The editor loads and saves
// through these; previews and exports read the plain text.
#pragma once
#include <QByteArray>
#include <QString>

class QTextDocument;

namespace kvdb::ui {

// Replaces the document's content with the stored value; a value that is not
// RTF is plain text.
void LoadRtfInto(QTextDocument* doc, const QByteArray& stored);

// The document as the stored value. Characters that Windows-1252 cannot hold
// become "?" (check with RtfUnstorableText first to refuse them).
QByteArray SaveRtfFrom(const QTextDocument* doc);

// The stored value's text without formatting, paragraphs on lines of their own.
QString RtfPlainText(const QByteArray& stored);

// The distinct characters of the document that Windows-1252 cannot hold, in
// order of first appearance (empty when all of it can be stored).
QString RtfUnstorableText(const QTextDocument* doc);

}  // namespace kvdb::ui
