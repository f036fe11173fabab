#pragma once
// The speech-to-text socket's text messages as they come from outside: the program's requests
// on its socket, and a provider's messages on the socket the service relays it to. Each is
// read here, apart from the network code, so that any bytes get an answer and never a fault.

#include <optional>
#include <string>

namespace zelvora::server {

// The "type" of a JSON text message; empty when it has none.
std::string message_type(const std::string &text);

// What a text message of the program asks of its socket.
enum class ProgramRequest { CloseStream, KeepAlive, Finalize, Other };
ProgramRequest program_request(const std::string &text);

// The program's request as it goes on to a provider, rebuilt from its type alone so that
// nothing else the program put in it goes along; nothing for a type the provider doesn't know.
std::optional<std::string> provider_request(const std::string &text);

// True for a provider's message that goes on to the program (its results); the others
// (Metadata, SpeechStarted, UtteranceEnd) stay with the relay.
bool passes_to_program(const std::string &provider_message);

// Why a provider turned the socket's handshake down: its HTTP status and the message of its
// error body (err_msg, message or error), else of its error header, with `secret` masked.
std::string provider_refusal(int status, const std::string &body, const std::string &error_header,
                             const std::string &secret);

} // namespace zelvora::server
