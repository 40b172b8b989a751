// An IP instrument: open it by name, ask it for a value, upload a block to it.
//   ip_host NAME [OBJECT [REQUEST]]        e.g.  ip_host 127.0.0.5 /measure 'MEAS?'
// NAME is a host name or a dotted address (of "name1,name2" the first); the instrument
// answers HTTP POSTs on port 80.
#include <rkcom.h>

#include <stdio.h>
#include <string.h>

#include <string>

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: ip_host NAME [OBJECT [REQUEST]]\n");
        return 2;
    }
    const char *object = argc > 2 ? argv[2] : "/measure";
    const char *body = argc > 3 ? argv[3] : "MEAS?";

    HWND port = CreateCommServerWindow(GetModuleHandleA(nullptr), nullptr);
    if (!port) return 1;
    // The name resolves first; nothing is opened when it does not.
    std::wstring name(argv[1], argv[1] + strlen(argv[1]));
    if (VeskInitCom(port, 0, name.c_str()) != 0) {
        fprintf(stderr, "ip_host: %s does not resolve\n", argv[1]);
        DestroyWindow(port);
        return 1;
    }

    // A request is the object name, its NUL, then the body of the POST.
    std::string request = std::string(object) + '\0' + body;
    BYTE answer[4096];
    LONG n = RkSimpleDataGet2(port, 0, reinterpret_cast<const BYTE *>(request.data()),
                              static_cast<DWORD>(request.size()), answer, sizeof answer, 5000, nullptr, 0);
    if (n < 0) fprintf(stderr, "ip_host: %s gave no answer (status, size or time-out)\n", object);
    else printf("%s answered %ld bytes: %.*s\n", object, static_cast<long>(n), static_cast<int>(n), answer);

    // An upload: one POST, accepted when the instrument answers 200.
    BYTE block[256];
    for (int i = 0; i < 256; ++i) block[i] = static_cast<BYTE>(i);
    int put = RkDataPut(port, "/upload", 0, block, sizeof block, 5000);
    printf("/upload: %s\n", put == static_cast<int>(sizeof block) ? "accepted" : "refused");

    ExitComm(port);
    DestroyWindow(port);
    return n < 0 ? 1 : 0;
}
