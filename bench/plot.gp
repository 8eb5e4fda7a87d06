# Chart of one bench/run: requests/s, p99 latency and memory per idle connection, tarvex beside
# nginx serving the same bytes. Called as
#   gnuplot -e "datafile='...'; outfile='....png'; subtitle='...'" bench/plot.gp
# Data: block 0 one line per scenario (label, tarvex req/s, nginx req/s, tarvex p99 ms,
# nginx p99 ms, ratio, ratio text); block 1 the idle line (label, tarvex KiB, nginx KiB, -, -,
# ratio, ratio text). '-' marks a missing value.

set terminal pngcairo size 1600,600 font "DejaVu Sans,10" noenhanced
set output outfile
set datafile missing '-'

set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9 relative
set key top right
set grid ytics
set xtics nomirror scale 0
set ytics nomirror
set border 3
set offsets 0, 0, 0, 0
set bmargin 4

tarvex = "#1f6fb4"
nginx = "#9a9a9a"
dx = 1.0 / 6

set multiplot layout 1,3 title subtitle

set title "requests per second (median)"
set logscale y
set format y "%.0s%c"
set yrange [*:*]
plot datafile index 0 using 2:xtic(1) title "tarvex" lc rgb tarvex, \
     '' index 0 using 3 title "nginx" lc rgb nginx, \
     '' index 0 using ($0 - dx):((valid(3) && $3 > $2 ? $3 : $2) * 1.7):7 with labels notitle font ",9"

set title "p99 latency, ms (median of rounds)"
set format y "%g"
plot datafile index 0 using 4:xtic(1) title "tarvex" lc rgb tarvex, \
     '' index 0 using 5 title "nginx" lc rgb nginx

set title "memory per idle connection, KiB"
unset logscale y
set yrange [0:*]
set format y "%g"
set xrange [-0.6:0.6]
plot datafile index 1 using 2:xtic(1) title "tarvex" lc rgb tarvex, \
     '' index 1 using 3 title "nginx" lc rgb nginx, \
     '' index 1 using ($0 - dx):($2):(sprintf("%.2f", $2)) with labels notitle offset 0,0.8 font ",9", \
     '' index 1 using ($0 + dx):($3):(sprintf("%.2f", $3)) with labels notitle offset 0,0.8 font ",9"

unset multiplot
