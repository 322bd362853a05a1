#pragma once
// What the tests of the firmware record look at: the decoded image, and built
// programs that must not carry the record's marker (the search would take it
// for a record).
#include "Files.h"
#include "core/Globals.h"
#include "update/Payload.h"

#include <QTest>

// The first n bytes of the image the last LocatePayload decoded.
inline QByteArray ImageBytes(std::size_t n) {
    return QByteArray(reinterpret_cast<const char*>(FirmwareImage.data()), qsizetype(n));
}

// The program at `path` holds no marker, so nothing is found in it and nothing thrown.
inline void VerifyNoPayloadRecord(const QString& path) {
    const QByteArray content = ReadFile(path);
    QVERIFY2(!content.isEmpty(), qPrintable(path));
    QVERIFY2(!content.contains(PayloadMarker()), qPrintable(path));
    QVERIFY2(!LocatePayload(path).found, qPrintable(path));
}
