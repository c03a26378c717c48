var a = 'x\x40y.org\u0040z.org\u{40}w.org\100v.org'; // %40 &#x40;
