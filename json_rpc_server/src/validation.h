// Parse and envelope checks of a client message and every error reply.
#pragma once

#include <string>
#include "json_members.h"

// The "message" of every -32600 reply; front ends match on this exact text.
inline constexpr char kEnvelopeErrorMessage[] = "JSON fails JSON-RPC 2.0 specification.";

int validateJson(const RequestDocument &request);
int validateJsonRpc(const RequestDocument &request);
int reportUnknownMethod(const RequestDocument &request);
int reportResponseWithoutRequest(const RequestDocument &request, const std::string &method);
int reportInternalError(const char *text);

// Parses text into request with the strict settings, iteratively so that no
// nesting depth can exhaust the stack.  Errors and offsets are those of the
// recursive parse.
void parseRequest(RequestDocument &request, const char *text);
// The request's "id" as "%d" when it is a signed 32-bit integer, else "null".
void formIdText(const RequestDocument &request, char idText[32]);
// The -32602 reply with the given data text (unescaped here); returns -1.
int reportInvalidParams(const char *idText, const char *data);
