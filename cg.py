import os, sys, time
end=time.monotonic()+float(sys.argv[2]); n=0
while time.monotonic()<end:
    fd=os.open(sys.argv[1],os.O_WRONLY|os.O_APPEND); os.write(fd,b"c\n"); os.close(fd); time.sleep(0.0002); n+=1
print("cg", n)
