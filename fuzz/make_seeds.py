#!/usr/bin/env python3
# Writes the seed inputs of the fuzz targets into fuzz/corpus/ (the layout of each
# target's input is described at the top of its source).
import os, re, shutil
here=os.path.dirname(os.path.abspath(__file__))
top=os.path.dirname(here)
h=open(os.path.join(top,'src/protocol/crc.h')).read()
POLY=int(re.search(r'kPolynomial\s*=\s*(0x[0-9A-Fa-f]+)',h).group(1),16)
START=int(re.search(r'kCrcStart\s*=\s*(0x[0-9A-Fa-f]+)',h).group(1),16)
def crc(bs):
    r=START
    for b in bs:
        for i in range(8):
            bit=(b>>i)&1
            x=((r>>15)^bit)&1
            r=(r<<1)&0xFFFF
            if x: r^=POLY
    return r
def rev16(v):
    return int('{:016b}'.format(v)[::-1],2)
def block(k,m,data,addr=0):
    f=bytes([addr,k>>8,k&255,m>>8,m&255,len(data)])+bytes(data)
    t=rev16(crc(f))
    f+=bytes([t&255,t>>8])
    assert crc(f)==0, hex(crc(f))
    return f
def ack(code,addr=0): return bytes([addr,0x80,code])
def sysc(data,addr=0): return bytes([addr,0xC0|len(data)])+bytes(data)
out=os.path.join(here,'corpus/framed'); shutil.rmtree(out,ignore_errors=True); os.makedirs(out,exist_ok=True)
seeds={
 'idle-one-block': bytes([0x00,0,0,0])+block(0,1,b'hello'),
 'idle-two-blocks-one-read': bytes([0x00,0,0,0])+block(0,2,b'A'*120)+block(1,2,b'B'*7),
 'idle-bytewise-block': bytes([0x00,1,0,0])+block(0,1,b'x'*20),
 'sending-acks': bytes([0x01,3,2,0])+ack(15)+ack(15)+ack(255)+ack(15),
 'sysctrl-answer': bytes([0x02,0,8,0])+sysc(b'\x01\x02\x03'),
 'sysctrl-answer-too-long-sync': bytes([0x03,0,4,0])+sysc(bytes(range(10))),
 'sysctrl-then-blocks': bytes([0x02,5,40,0])+block(0,2,b'q'*30)+block(1,2,b'r'*5),
 'bad-crc-repeat': bytes([0x08,0,0,0])+block(0,2,b'abc')[:-1]+b'\x00'+block(0,2,b'abc')+block(1,2,b'd'),
 'poll-frames': bytes([0x10,0,0,0])+block(0,1,b'p1')+block(0,1,b'p2')+sysc(b'z'),
 'flush-midway': bytes([0x20,4,0,0])+block(0,3,b'1'*120)+block(1,3,b'2'*120)+block(2,3,b'3'),
 'read-fails': bytes([0x40,2,0,0])+block(0,1,b'broken line'),
 'slow-peer-gap': bytes([0x80,3,0,12])+block(0,2,b'g'*50)+block(1,2,b'h'),
 'idle-timeout': bytes([0x08,0,0,250])+block(0,3,b'i'*120)[:60],
 'noise': bytes([0x00,7,0,0])+bytes((i*37+11)&255 for i in range(200)),
}
for n,b in seeds.items(): open(os.path.join(out,n),'wb').write(b)
out=os.path.join(here,'corpus/text'); shutil.rmtree(out,ignore_errors=True); os.makedirs(out,exist_ok=True)
seeds={
 'terminator': bytes([0x01,ord('\r'),0,0,0])+b'ID:RK-100\rVAL 1.25\r',
 'terminator-answer-fits': bytes([0x05,ord('\n'),32,3,0])+b'answer line\n',
 'terminator-answer-too-small': bytes([0x05,ord('\n'),4,0,0])+b'a longer answer\n',
 'length': bytes([0x02,6,0,2,0])+b'123456abcdef12',
 'never-complete-overflow': bytes([0x03,0,0,0,0])+b'x'*700,
 'slow-peer': bytes([0x01,ord('\r'),0,2,40])+b'slow\r',
 'no-test': bytes([0x00,0,0,0,0])+b'bytes nobody collects',
 'polls': bytes([0x09,ord('\r'),5,4,0])+b'first\rsecond part\rthird',
 'sync-answer': bytes([0x15,ord('\r'),64,0,0])+b'OK 42\r',
 'trailing': bytes([0x29,ord(';'),3,1,0])+b'ab;cd;ef;',
 'read-fails': bytes([0x41,ord('\r'),0,1,0])+b'half a line then\r the line breaks\r',
}
for n,b in seeds.items(): open(os.path.join(out,n),'wb').write(b)
out=os.path.join(here,'corpus/modestring'); shutil.rmtree(out,ignore_errors=True); os.makedirs(out,exist_ok=True)
seeds=['9600,n,8,1','19200,E,7,1','115200,N,8,2','38400,O,8,1.5','14400,N,8,1','4800,M,6,1','96,n,8',
 'COM1:9600,n,8,1','com3: 110','baud=19200 parity=e data=7 stop=1','baud=9600 to=on xon=off dtr=hs rts=tg',
 '9600,,8,1,x','1200,s,5,2,p','Com16:4800,N,8,1','COM1:','']
for i,s in enumerate(seeds): open(os.path.join(out,'mode%02d'%i),'wb').write(s.encode())
out=os.path.join(here,'corpus/registry'); shutil.rmtree(out,ignore_errors=True); os.makedirs(out,exist_ok=True)
V5='Windows Registry Editor Version 5.00\r\n\r\n'
K='[HKEY_LOCAL_MACHINE\\Software\\Quendal\\pelmira\\rkcom]\r\n'
def u16(s): return b'\xff\xfe'+s.encode('utf-16-le')
seeds={
 'settings.reg': (V5+K+'"Prio"=dword:00000002\r\n"dwto0"=dword:00780064\r\n"ymodemwait"=dword:0000ea60\r\n'+K[:-3]+'\\Ports]\r\n"COM1"="/dev/ttyUSB0"\r\n').encode(),
 'values.reg': (V5+K+'@="default"\r\n"S"="a \\"quoted\\" \\\\ text"\r\n"B"=hex:01,02,ff\r\n"X"=hex(2):25,00,54,00,00,00\r\n"M"=hex(7):61,00,00,00,00,00\r\n"Q"=hex(b):01,02,03,04,05,06,07,08\r\n').encode(),
 'continued.reg': (V5+K+'"Bin"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,\\\r\n  14,15,16,17,18,19,1a,1b,1c,1d,1e,1f\r\n"After"=dword:1\r\n').encode(),
 'removals.reg': (V5+K+'"a"=dword:1\r\n"b"=dword:2\r\n"A"=-\r\n"a"=dword:3\r\n[-HKEY_LOCAL_MACHINE\\Software\\Quendal\\pelmira\\rkcom\\Ports]\r\n[HKEY_CURRENT_USER\\a\\b]\r\n"x"="y"\r\n').encode(),
 'regedit4.reg': ('REGEDIT4\r\n\r\n'+K+'"Prio"=dword:ffffffff\r\n"X"=hex(2):25,54,45,4d,50,25,00\r\n').encode(),
 'utf16.reg': u16(V5+K+'"S"="Gr\u00fc\u00dfe \U0001d11e"\r\n'),
 'bom-utf8.reg': b'\xef\xbb\xbf'+(V5+K+'"Prio"=dword:1\r\n').encode(),
 'deep.reg': (V5+'[HKEY_LOCAL_MACHINE'+'\\k'*520+']\r\n"v"=dword:1\r\n').encode(),
 'malformed.reg': (V5+K+'"Prio"=dword:1\r\n"x"=hex:01,,02\r\n').encode(),
}
for n,b in seeds.items(): open(os.path.join(out,n),'wb').write(b)
