#pragma once
// The packer's refusal, shared by the record writer and the program file code.
#include <QString>

#include <stdexcept>

// The message names the file and says what is wrong.
class PackError : public std::runtime_error {
public:
    explicit PackError(const QString& message) : std::runtime_error(message.toStdString()) {}
};
