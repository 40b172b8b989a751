// Sockets that the HTTP client opened for its connections, shared by the WinInet and the
// Winsock parts of the platform layer.
#pragma once

namespace rkp {

void inetSocketOpened(int fd);
// The client releases its socket: closes it. A socket the application reset before keeps
// its descriptor number until here, so that number cannot be reused under the client.
void inetSocketClosing(int fd);
// closesocket on a client socket: resets the connection now (the linger set on it
// applies) and leaves a dead descriptor in its place for the client to release. False
// when the client does not own fd.
bool inetSocketReset(int fd);

}  // namespace rkp
