using System;
using System.Reflection;

[assembly: AssemblyTitle("QorPosSdk")]
[assembly: AssemblyDescription(".NET binding of libQOR_POS_SDK_CORE, the payment-terminal library")]
[assembly: AssemblyVersion("1.0.0.0")]
[assembly: CLSCompliant(true)]
