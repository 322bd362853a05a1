#pragma once
// What the tests of the firmware record look at: built programs that must not
// carry the record's marker (the search would take it for a record).
#include "Files.h"
#include "update/Payload.h"

#include <QTest>

// The program at `path` holds no marker, so nothing is found in it and nothing thrown.
inline void VerifyNoPayloadRecord(const QString& path) {
    const QByteArray content = ReadFile(path);
    QVERIFY2(!content.isEmpty(), qPrintable(path));
    QVERIFY2(!content.contains(PayloadMarker()), qPrintable(path));
    QVERIFY2(!LocatePayload(path).Found(), qPrintable(path));
}
