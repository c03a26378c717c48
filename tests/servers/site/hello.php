<?php
header('X-Powered: php');
$who = 'frank' . '@' . 'example.org';
?>
<!DOCTYPE html>
<html><head><title>PHP</title></head>
<body><p>From PHP: <a href="mailto:<?= $who ?>"><?= $who ?></a></p></body></html>
