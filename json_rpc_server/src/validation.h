// Parse and envelope checks of a client message and every error reply.
#pragma once

#include <string>
#include "json_members.h"

int validateJson(const RequestDocument &request);
int validateJsonRpc(const RequestDocument &request);
int reportUnknownMethod(const RequestDocument &request);
int reportResponseWithoutRequest(const RequestDocument &request, const std::string &method);
int reportInternalError(const char *text);
