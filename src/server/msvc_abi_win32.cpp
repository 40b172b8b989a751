// The settings record's constructor as hosts built with Microsoft's compiler call it: thiscall
// with the record in ECX, like ours, but returning the record in EAX, which their code goes on
// using (ours returns nothing). rkcom.def exports this under "??0_RkComSettings@@QAE@XZ".
#include <rkcom.h>

#include <new>

extern "C" __attribute__((thiscall)) _RkComSettings *RkComSettingsMsvcCtor(_RkComSettings *self)
{
    return new (self) _RkComSettings;
}
