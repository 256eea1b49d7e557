// Placeholder until the server-to-client requests land: refuses every reply.
#include "server_requests.h"

int routeClientResponse(const RequestDocument &) { return -1; }
