// How long the work done per received byte, per block and per program start takes.
#include "monitor/FrameDecoder.h"
#include "pack/Packer.h"
#include "update/BootProtocol.h"
#include "update/Payload.h"

#include <QTemporaryDir>
#include <QtTest>

class Bench : public QObject {
    Q_OBJECT
    QTemporaryDir dir;

private slots:
    // A second of status frames at 115200 baud is about 11,500 bytes; this feeds 1 MiB.
    void frameDecoder() {
        QByteArray wire;
        while (wire.size() < (1 << 20)) {
            QByteArray body(60, 'x');
            const auto crc = FrameCrc16(reinterpret_cast<const std::uint8_t*>(body.constData()),
                                        std::size_t(body.size()));
            wire += '\x7E' + body + char(crc & 0xFF) + char(crc >> 8) + '\x7E';
        }
        int valid = 0;
        QBENCHMARK {
            FrameDecoder d;
            for (char b : wire)
                valid += d.DecodeByte(static_cast<std::uint8_t>(b));
        }
        QVERIFY(valid > 0);
    }

    // The whole image as write blocks, without the event processing between bytes.
    void buildAllBlocks() {
        std::array<std::uint8_t, WriteBlockSize> packet{};
        std::array<std::uint8_t, BlockSize> data{};
        for (std::size_t i = 0; i < data.size(); ++i)
            data[i] = std::uint8_t(i * 13);
        QBENCHMARK {
            for (std::uint32_t block = 0; block < 512; ++block)
                BuildWriteBlock(packet, ApplicationBase + block * 1024, data);
        }
    }

    // The search at start-up and at each run, in a program of 4 MiB whose record is at its end.
    void locatePayloadWorstCase() {
        const QString path = dir.filePath("program");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        const QByteArray image(524288, '\x5A');
        const QByteArray record = BuildPayloadRecord(image);
        f.write(QByteArray(int(ProgramReadLimit) - int(record.size()), 'H'));
        f.write(record);
        f.close();
        CarriedFirmware r;
        QBENCHMARK {
            r = LocatePayload(path);
        }
        QVERIFY(r.Found());
    }
};

QTEST_APPLESS_MAIN(Bench)
#include "bench.moc"
