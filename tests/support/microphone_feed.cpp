// Test helper: a live headless microphone (LiveMicrophone) for a program that runs outside
// this process, e.g. in another root. It starts the sound server under TMPDIR and prints its
// address as "PULSE_SERVER=unix:PATH"; then it takes commands on standard input, one a line:
//   heard        waits (up to 20 s) until a stream records, then prints "heard" or "unheard"
//   say FILE     speaks FILE (raw 16 kHz mono s16le) in real time, prints "said" at its end
// The end of input ends the microphone and its sound server.
#include "support/live_microphone.h"

#include <QCoreApplication>
#include <QFile>
#include <QThread>

#include <cstdio>
#include <iostream>
#include <string>

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    zelvora::test::LiveMicrophone mic;
    std::printf("PULSE_SERVER=%s\n", qgetenv("PULSE_SERVER").constData());
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "heard") {
            for (int i = 0; i < 400 && !mic.heard(); ++i)
                QThread::msleep(50);
            std::printf("%s\n", mic.heard() ? "heard" : "unheard");
        } else if (line.starts_with("say ")) {
            QFile file(QString::fromStdString(line.substr(4)));
            if (!file.open(QIODevice::ReadOnly)) {
                std::printf("cannot read %s\n", line.substr(4).c_str());
            } else {
                mic.say(file.readAll());
                while (mic.speaking())
                    QThread::msleep(20);
                std::printf("said\n");
            }
        } else {
            std::printf("unknown command: %s\n", line.c_str());
        }
        std::fflush(stdout);
    }
    return 0;
}
